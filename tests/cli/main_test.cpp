// The built executable: where each outcome of the parse is printed, its exit status, and
// bytes and paths passing through it unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/support/scratch.h"
#include "platform/child.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run_yav(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  yav::platform::ChildSpec spec;
  spec.argv = {YAV_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.timeout = std::chrono::seconds(60);
  auto result = yav::platform::run_captured(spec);
  if (!result) {
    ADD_FAILURE() << result.error().message;
    return {-1, "", ""};
  }
  return {result->exit_code, result->out, result->err};
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(YAV_BINARY)) GTEST_SKIP() << "yav is not built";
  }
};

TEST_F(MainTest, DisplaysGoToStandardOutputWithStatusZero) {
  // Byte for byte: a line feed stays a line feed on every system.
  const Outcome version = run_yav({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "yav 1.11.22\n");
  EXPECT_EQ(version.err, "");

  const Outcome help = run_yav({"help", "send"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Send a message to a target perch (fire-and-forget)\n"));
  EXPECT_EQ(help.out.find('\r'), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(MainTest, FailuresGoToStandardErrorWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"live"}, {"nosuch"}, {"list", "--all", "--offline"}};
  for (const auto& args : cases) {
    const Outcome run = run_yav(args);
    EXPECT_EQ(run.status, 2) << args.size();
    EXPECT_EQ(run.out, "") << args.size();
    EXPECT_FALSE(run.err.empty()) << args.size();
  }
}

// A home directory and an argument naming a file, both with blanks and letters outside
// ASCII, reach their files; what yav writes there keeps its line feeds as they are.
TEST_F(MainTest, PathsWithBlanksAndNonAsciiReachTheirFilesUnchanged) {
  yav::testing::ScratchDir scratch;
  const fs::path root = scratch.path() / yav::platform::path_from_utf8("a b \xC3\xA9\xE2\x82\xAC");
  const fs::path home = root / "home";
  const fs::path body = root / yav::platform::path_from_utf8("n\xC3\xB6te 1.txt");
  fs::create_directories(root);
  std::ofstream(body, std::ios::binary) << "line one\nline two";
  const Outcome set = run_yav({"new-alarm", "alice", "+1h", "--message-file",
                               yav::platform::utf8_of(body)},
                              {{"QVL_HOME", yav::platform::utf8_of(home)}});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(set.out.starts_with("ALARM_SET:alice at ")) << set.out;
  EXPECT_TRUE(set.out.ends_with(" (fires through its listener)\n")) << set.out;
  EXPECT_EQ(set.out.find('\r'), std::string::npos);
  const std::string written = slurp(home / "pulses" / "alice.json");
  EXPECT_NE(written.find("line one\\nline two"), std::string::npos) << written;
  EXPECT_NE(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.find('\r'), std::string::npos);
}

}  // namespace
