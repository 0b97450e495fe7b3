// Permission bits, which only a POSIX system gives its folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/support/scratch.h"
#include "home/support/layout_fixture.h"
#include "home/layout.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::EnvGuard;
using yav::testing::ScratchDir;

class PosixLayoutTest : public yav::testing::LayoutTest {};

// What a home keeps (messages, the ports that reach this user's agents) is its owner's alone.
TEST_F(PosixLayoutTest, HomeAndTopFoldersAreCreatedForTheOwnerOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  env_.set("QVL_HOME", (scratch_ / "up" / "home").string());
  const mode_t old = ::umask(022);
  const fs::path home = qvl_home();
  (void)bin_dir();
  (void)logs_archive_dir();
  ::umask(old);
  EXPECT_EQ(mode(scratch_ / "up"), 0755u);  // an ancestor made on the way has the usual mode
  for (const char* folder : {"", "yavery", "psyches", "psyches/tracked", "pulses", "status",
                             "logs_latest", "bin", "logs"}) {
    EXPECT_EQ(mode(home / folder), 0700u) << folder;
  }
}

// A home an older version made (or the user by hand) may be open to other accounts: its
// folders are closed at the first look, the user told once, and what they hold left alone.
TEST_F(PosixLayoutTest, AnOldHomeOpenToOthersIsClosedAndTheUserToldOnce) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  const fs::path old = scratch_ / "old";
  const fs::path elsewhere = scratch_ / "elsewhere";
  for (const char* folder : {"yavery/alpha", "psyches/tracked", "pulses", "status", "logs",
                             "logs_latest"}) {
    fs::create_directories(old / folder);
  }
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, old / "bin");
  std::ofstream(old / "logs_latest" / "psyche-wrapper-alpha.log") << "a whole message";
  for (const char* entry : {"", "yavery", "yavery/alpha", "psyches", "psyches/tracked", "pulses",
                            "status", "logs", "logs_latest"}) {
    ::chmod((old / entry).c_str(), 0755);
  }
  ::chmod((old / "pulses").c_str(), 0750);
  ::chmod((old / "status").c_str(), 0701);
  ::chmod(elsewhere.c_str(), 0755);
  ::chmod((old / "logs_latest" / "psyche-wrapper-alpha.log").c_str(), 0644);

  env_.set("QVL_HOME", old.string());
  ::testing::internal::CaptureStderr();
  (void)qvl_home();
  (void)yavery_dir();
  (void)qvl_home();
  const std::string said = ::testing::internal::GetCapturedStderr();
  for (const char* folder : {"", "yavery", "psyches", "psyches/tracked", "pulses", "status",
                             "logs", "logs_latest"}) {
    EXPECT_EQ(mode(old / folder), 0700u) << folder;
  }
  // Below the top folders, and through a link, nothing changes.
  EXPECT_EQ(mode(old / "yavery" / "alpha"), 0755u);
  EXPECT_EQ(mode(old / "logs_latest" / "psyche-wrapper-alpha.log"), 0644u);
  EXPECT_EQ(mode(elsewhere), 0755u);
  // One line, naming what was closed.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("closed to other users"), std::string::npos) << said;
  EXPECT_NE(said.find((old / "logs_latest").string()), std::string::npos) << said;
  EXPECT_EQ(said.find((old / "yavery" / "alpha").string()), std::string::npos) << said;

  // A closed home says nothing.
  env_.set("QVL_HOME", (scratch_ / "new").string());
  ::testing::internal::CaptureStderr();
  (void)qvl_home();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Linux keeps case apart and knows no device names: each is an id of its own.
TEST_F(PosixLayoutTest, IdsOfAnotherCaseAndDeviceNamesHaveFoldersOfTheirOwn) {
  fs::create_directories(yavery_dir() / "alice");
  for (const char* id : {"Alice", "CON", "nul", "COM1"}) {
    auto dir = perch_dir(id);
    ASSERT_TRUE(dir) << id;
    EXPECT_EQ(*dir, yavery_dir() / id);
  }
  EXPECT_TRUE(nested_perch_dir("ALICE", "ALICE-psyche"));
}

}  // namespace
}  // namespace yav::home
