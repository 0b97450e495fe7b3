// The project a stamp names, from what git on Windows prints as the repository's top folder
// (a stand-in git.exe answers): a repository at a drive's root ("Q:/") has no name of its
// own, so the drive's letter is never taken for a project.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/support/scratch.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/stamp.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;

TEST(WindowsStamp, TheProjectIsTheTopFoldersNameAndNeverADriveLetter) {
  yav::testing::ScratchDir scratch;
  yav::testing::EnvGuard env;
  // The stand-in git starts slowly on a busy machine: give it longer than a stamp allows.
  ScopedGitLimits limits(GitLimits{std::chrono::minutes(1), std::chrono::minutes(1),
                                   std::chrono::minutes(1), std::chrono::minutes(1)});
  env.set("PATH", platform::utf8_of(fs::absolute(platform::path_from_utf8(YAV_FAKES_DIR "/win"))) +
                      ";" + platform::get_env("PATH").value_or(""));
  const fs::path dir = scratch.path() / "proj";
  fs::create_directories(dir);
  struct Case {
    std::string top, project;
  };
  const Case cases[] = {
      {"C:/work/my-repo\n", "my-repo"},
      {"C:/work/my-repo/\n", "my-repo"},
      {"Q:/\n", "proj"},
      {"Q:\\\n", "proj"},
  };
  for (const auto& c : cases) {
    env.set("YAV_FAKE_GIT_OUT", c.top);
    EXPECT_EQ(stamp_in(dir).project, c.project) << c.top;
  }
}

}  // namespace
}  // namespace yav::store
