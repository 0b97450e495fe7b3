#include "platform/path_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A second lock of a held path waits like any other holder, also within one process, and
// gets the lock once the first is given up, even by another thread.
TEST(PathLock, HolderExcludesOthersUntilItLetsGo) {
  TempDir dir;
  for (LockTarget target : {LockTarget::File, LockTarget::Directory}) {
    SCOPED_TRACE(target == LockTarget::File ? "file" : "directory");
    const auto path = target == LockTarget::File ? dir / "record.lock" : dir / "folder";
    if (target == LockTarget::Directory) std::filesystem::create_directory(path);

    auto held = lock_path(path, target, 0ms);
    ASSERT_TRUE(held) << "errno " << held.error();
    auto refused = lock_path(path, target, 30ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ETIMEDOUT);

    std::optional<PathLock> first(std::move(*held));
    std::thread releaser([&] { first.reset(); });
    auto waited = lock_path(path, target, std::nullopt);  // as long as it takes
    releaser.join();
    ASSERT_TRUE(waited) << "errno " << waited.error();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "record.lock"));
}

// Every spelling of one directory meets at one lock; another directory has its own, and
// locking a directory leaves nothing in it.
TEST(PathLock, DirectoryLockFollowsTheDirectoryNotItsSpelling) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "b");
  std::filesystem::create_directory(dir / "c");
  auto held = lock_path(dir / "a", LockTarget::Directory, 0ms);
  ASSERT_TRUE(held);
  auto same = lock_path(dir / "a" / "b" / "..", LockTarget::Directory, 0ms);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), ETIMEDOUT);
  EXPECT_TRUE(lock_path(dir / "c", LockTarget::Directory, 0ms));
  EXPECT_TRUE(lock_path(dir / "a" / "b", LockTarget::Directory, 0ms));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a"), {}), 1);
}

TEST(PathLock, MissingDirectoryOrFolderIsAnError) {
  TempDir dir;
  auto missing = lock_path(dir / "gone", LockTarget::Directory, 0ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  auto no_folder = lock_path(dir / "gone" / "x.lock", LockTarget::File, 0ms);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), ENOENT);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(lock_path(dir / "file", LockTarget::Directory, 0ms));
}

}  // namespace
}  // namespace yav::platform
