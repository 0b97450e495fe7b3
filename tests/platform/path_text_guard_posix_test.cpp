// Outside the OS layer no path becomes text through the library's own conversion: on Windows
// `path::string()` throws on a name that is not valid Unicode, which a user can make.
// `platform::utf8_of` is the one way. The sources are the same for both systems, so they are
// read once, here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace yav::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathText, NoLibraryConversionOfAPathOutsideThePlatformLayer) {
  const fs::path src = fs::path(YAV_SOURCE_DIR) / "src";
  const std::regex conversion(R"((\.|->)(string|u8string|generic_string|generic_u8string)\(\))");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path file = entry.path();
    if (file.lexically_relative(src).begin()->native() == "platform") continue;
    if (file.extension() != ".cpp" && file.extension() != ".h") continue;
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (std::regex_search(line, conversion)) {
        found.push_back(file.lexically_relative(src).native() + ":" + std::to_string(number));
      }
    }
  }
  EXPECT_TRUE(found.empty()) << "use platform::utf8_of at: " << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace yav::platform
