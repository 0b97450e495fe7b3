// The built executable: where each outcome of the parse is printed, and its exit status.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Outcome run_yav(std::string_view args) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) /
      fmt::format("yav-cli-main-{}", ::testing::UnitTest::GetInstance()->random_seed());
  std::filesystem::create_directories(dir);
  const int raw = std::system(fmt::format("'{}' {} </dev/null >'{}' 2>'{}'", YAV_BINARY, args,
                                          (dir / "out").string(), (dir / "err").string())
                                  .c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
  std::filesystem::remove_all(dir);
  return outcome;
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(YAV_BINARY)) GTEST_SKIP() << "yav is not built";
  }
};

TEST_F(MainTest, DisplaysGoToStandardOutputWithStatusZero) {
  const Outcome version = run_yav("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "yav 1.11.22\n");
  EXPECT_EQ(version.err, "");

  const Outcome help = run_yav("help send");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Send a message to a target perch (fire-and-forget)\n"));
  EXPECT_EQ(help.err, "");
}

TEST_F(MainTest, FailuresGoToStandardErrorWithStatusTwo) {
  for (std::string_view args : {"", "live", "nosuch", "list --all --offline"}) {
    const Outcome run = run_yav(args);
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_EQ(run.out, "") << args;
    EXPECT_FALSE(run.err.empty()) << args;
  }
}

}  // namespace
