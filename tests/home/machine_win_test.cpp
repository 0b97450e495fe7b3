// The head branch on Windows, asked of a stand-in git.exe that writes down its arguments:
// the folder reaches git as the UTF-8 of its own name, whatever script that name is in.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "home/machine.h"
#include "home/support/perch_tree.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;

class WindowsHeadBranch : public yav::testing::HomeTest {
 protected:
  void SetUp() override {
    env_.set("PATH",
             platform::utf8_of(fs::absolute(platform::path_from_utf8(YAV_FAKES_DIR "/win"))) + ";" +
                 platform::get_env("PATH").value_or(""));
    env_.set("YAV_FAKE_GIT_LOG", platform::utf8_of(log_));
    env_.set("YAV_FAKE_GIT_OUT", "main\n");
  }
  // The arguments of the first start the log holds.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::ifstream in(log_, std::ios::binary);
    for (std::string line; std::getline(in, line) && line != "end";) {
      if (line.starts_with("arg ")) out.push_back(line.substr(4));
    }
    return out;
  }
  fs::path log_ = scratch_.path() / "git.log";
};

TEST_F(WindowsHeadBranch, TheFolderReachesGitAsItsUtf8Name) {
  const fs::path repo = work() / platform::path_from_utf8("Jos\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
  fs::create_directories(repo);
  EXPECT_EQ(head_branch_or_empty(repo), "main");
  EXPECT_EQ(args(), (std::vector<std::string>{"-C", platform::utf8_of(repo), "symbolic-ref",
                                              "--short", "-q", "HEAD"}));
}

}  // namespace
}  // namespace yav::home
