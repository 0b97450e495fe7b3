// The hand-off pieces: the manifest's install path, the same-file test, the successor's
// arguments and the choice of a target.
#include "transport/handoff.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "platform/environment.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;

TEST(ExtractInstallPath, OnlyTheFirstRecordOfTheProgramsKey) {
  struct Case {
    const char* manifest;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"version":2,"plugins":{"qvl@mevrok":[{"installPath":"/path/to/qvl","version":"1.8.5"}]}})",
       "/path/to/qvl"},
      {R"({"plugins":{"qvl@mevrok":[{"installPath":"/a"},{"installPath":"/b"}]}})", "/a"},
      {R"({"plugins":{"qvl@mevrok":[]}})", std::nullopt},
      {R"({"plugins":{"other@market":[{"installPath":"/x"}]}})", std::nullopt},
      {R"({"plugins":"not an object"})", std::nullopt},
      {R"({"plugins":{"qvl@mevrok":[{"version":"1.0.0"}]}})", std::nullopt},
      {R"({"plugins":{"qvl@mevrok":[{"installPath":7}]}})", std::nullopt},
      {R"({"plugins":{"qvl@mevrok":["/x"]}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_install_path(base::parse_json(c.manifest).value()), c.expected) << c.manifest;
  }
}

class SameFile : public HomeTest {};

TEST_F(SameFile, ByPathCanonicalPathOrHardLink) {
  EXPECT_TRUE(is_same_file("/some/path/yav.exe", "/some/path/yav.exe"));
  EXPECT_TRUE(is_same_file("/some//path/./yav.exe", "/some/path/yav.exe"));
  EXPECT_FALSE(is_same_file("/nonexistent/a/yav.exe", "/nonexistent/b/yav.exe"));

  const fs::path dir = root() / "bin";
  const fs::path exe = dir / "x.exe";
  testing::spit(exe, "binary");
  EXPECT_TRUE(is_same_file(exe, exe));
  EXPECT_TRUE(is_same_file(exe, dir / "." / "x.exe"));
  fs::create_hard_link(exe, dir / "hard.exe");
  EXPECT_TRUE(is_same_file(exe, dir / "hard.exe"));
  testing::spit(dir / "copy.exe", "binary");
  EXPECT_FALSE(is_same_file(exe, dir / "copy.exe"));
}

TEST(ArgvRewrite, CarriesOnlyTheKind) {
  using V = std::vector<std::string>;
  EXPECT_EQ(argv_rewrite("alpha", true, false), (V{"poll", "alpha", "listen", "--live"}));
  EXPECT_EQ(argv_rewrite("alpha-psyche", false, true),
            (V{"poll", "alpha-psyche", "listen", "--psyche"}));
  EXPECT_EQ(argv_rewrite("scratch", false, false), (V{"poll", "scratch", "listen"}));
  EXPECT_EQ(argv_rewrite("both", true, true), (V{"poll", "both", "listen", "--psyche"}));
}

TEST(IsHandoffChild, PresenceCounts) {
  platform::unset_env(kHandoffChildEnv);
  EXPECT_FALSE(is_handoff_child());
  platform::set_env(kHandoffChildEnv, "");
  EXPECT_TRUE(is_handoff_child());
  platform::unset_env(kHandoffChildEnv);
}

}  // namespace
}  // namespace yav::transport
