// Replacing a file that another process reads, on Windows: our own opens share deletion,
// so our readers never stand in the way.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/safe_file.h"
#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The open that would replace or delete the file: granted only while every holder shares
// deletion.
bool can_be_deleted(const fs::path& path) {
  HANDLE file =
      ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

TEST(ReplaceFileWin, OurOwnOpensShareDeletion) {
  TempDir dir;
  const fs::path target = dir.path() / "info.json";
  ASSERT_TRUE(write_new_file(target, "old"));
  for (OpenOptions options : {OpenOptions{.read = true}, OpenOptions{.write = true},
                              OpenOptions{.read = true, .no_follow = true}}) {
    auto held = open_file(target, options);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(can_be_deleted(target));
  }
}

TEST(ReplaceFileWin, AFileOurReaderHoldsIsReplacedAndTheReaderKeepsTheOldOne) {
  TempDir dir;
  const fs::path target = dir.path() / "info.json";
  ASSERT_TRUE(write_new_file(target, "old"));
  auto held = open_file(target, OpenOptions{.read = true});
  ASSERT_TRUE(held);
  ASSERT_TRUE(write_new_file(dir.path() / "next", "new"));
  ASSERT_TRUE(replace_file(dir.path() / "next", target));
  char buffer[8] = {};
  auto got = read_some(held.value().get(), buffer, sizeof buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "old");
  held.value().reset();
  EXPECT_EQ(read_regular_file(target, 100, Links::Refuse), "new");
}

}  // namespace
}  // namespace yav::platform
