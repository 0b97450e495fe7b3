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
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(times->modified.time_since_epoch()).count(),
            1768507200);
  fs::create_directory(dir / "d");
  EXPECT_TRUE(file_times(dir / "d"));
  EXPECT_FALSE(file_times(dir / "missing"));
}

}  // namespace
}  // namespace yav::platform
