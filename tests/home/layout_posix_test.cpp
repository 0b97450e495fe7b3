// Permission bits, which only a POSIX system gives its folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

  // A folder that exists keeps the mode its owner gave it.
  fs::create_directories(scratch_ / "open");
  ::chmod((scratch_ / "open").c_str(), 0755);
  env_.set("QVL_HOME", (scratch_ / "open").string());
  (void)yavery_dir();
  EXPECT_EQ(mode(scratch_ / "open"), 0755u);
  EXPECT_EQ(mode(scratch_ / "open" / "yavery"), 0700u);
}

}  // namespace
}  // namespace yav::home
