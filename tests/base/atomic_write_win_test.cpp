// On Windows a file that another process holds open without sharing deletion cannot be
// replaced: the write fails naming the file and what holds it, and goes through once it is
// let go.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "base/atomic_write.h"

namespace yav::base {
namespace {

namespace fs = std::filesystem;

TEST(ReplaceFileWin, AReaderThatDoesNotShareDeletionIsNamedAsHoldingTheFile) {
  const fs::path dir =
      fs::temp_directory_path() / ("yav-held-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path target = dir / "info.json";
  ASSERT_TRUE(atomic_write_string(target, "old"));
  HANDLE foreign = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  auto written = atomic_write_string(target, "new");
  ::CloseHandle(foreign);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::device_or_resource_busy);
  EXPECT_NE(written.error().message().find("info.json: held open by another process"),
            std::string::npos)
      << written.error().message();
  EXPECT_EQ(read_file(target).value_or("?"), "old");
  // Once it lets go, the write goes through.
  EXPECT_TRUE(atomic_write_string(target, "new"));
  EXPECT_EQ(read_file(target).value_or("?"), "new");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace yav::base
