/*
 * Checks that file_times reads back a modification time set through the file system's own clock,
 * for both a file and a directory. It also checks that set_modified_time, given a system_clock
 * time, reads back at the same whole second, and that both calls fail on a missing path.
 */
#include "platform/file_times.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FileTimes, ModificationTimeIsTheFileSystemsOwn) {
  TempDir dir;
  std::ofstream(dir / "f") << "x";
  // 2026-01-15T20:00:00Z in the file system's own clock.
  const auto set = fs::file_time_type::clock::from_sys(
      std::chrono::sys_seconds(std::chrono::seconds(1768507200)));
  fs::last_write_time(dir / "f", set);
  auto times = file_times(dir / "f");
  ASSERT_TRUE(times);
  // Flooring to whole seconds ignores any sub-second part the file system stores, so only the
  // seconds must match.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(times->modified.time_since_epoch()).count(),
            1768507200);
  fs::create_directory(dir / "d");
  // A directory has times too, and only a missing path fails.
  EXPECT_TRUE(file_times(dir / "d"));
  EXPECT_FALSE(file_times(dir / "missing"));
}

TEST(FileTimes, ModificationTimeIsSetOnAFileAndAFolder) {
  TempDir dir;
  std::ofstream(dir / "f") << "x";
  fs::create_directory(dir / "d");
  const std::chrono::system_clock::time_point when{std::chrono::seconds(1768507200)};
  for (const char* name : {"f", "d"}) {
    ASSERT_TRUE(set_modified_time(dir / name, when)) << name;
    auto times = file_times(dir / name);
    ASSERT_TRUE(times) << name;
    // Compared at whole seconds, since the stored time may carry a finer part than the
    // system_clock value set.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(times->modified), when) << name;
  }
  EXPECT_FALSE(set_modified_time(dir / "missing", when));
}

}  // namespace
}  // namespace yav::platform
