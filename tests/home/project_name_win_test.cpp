// A repository at a drive's root: "Q:\" must keep its separator, since "Q:" alone is the
// drive's current folder. The drive is mapped to a scratch folder; git is a stand-in that
// answers the origin's address.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "home/project_name.h"
#include "home/support/perch_tree.h"
#include "platform/support/mapped_drive_win.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;

// Puts the process's current folder back before the drive it was on goes.
class CurrentFolder {
 public:
  CurrentFolder() : saved_(fs::current_path()) {}
  ~CurrentFolder() { fs::current_path(saved_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path saved_;
};

class DriveRootRepository : public yav::testing::HomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(work() / ".git");
    fs::create_directories(work() / "sub");
    env_.set("PATH",
             platform::utf8_of(fs::absolute(platform::path_from_utf8(YAV_FAKES_DIR "/win"))) + ";" +
                 platform::get_env("PATH").value_or(""));
    env_.set("YAV_FAKE_GIT_OUT", "https://example.com/org/upstream.git\n");
  }
};

TEST_F(DriveRootRepository, IsFoundFromTheRootAndBelowAndNamedByItsOrigin) {
  platform::testing::MappedDrive drive(work());
  CurrentFolder restore;
  const fs::path root = drive.root();
  // With the current folder below the root, "Q:.git" would be looked for in Q:\sub.
  fs::current_path(root / "sub");
  EXPECT_EQ(git_ancestor(root), root);
  EXPECT_EQ(git_ancestor(root / "sub"), root);
  EXPECT_EQ(git_ancestor(root / "sub" / ""), root);
  EXPECT_EQ(git_ancestor_basename(root), std::nullopt) << "a root has no name of its own";

  fs::current_path(root);
  EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"upstream"});
}

}  // namespace
}  // namespace yav::home
