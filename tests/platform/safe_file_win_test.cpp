/*
 * Windows counterpart of the guarded file tests. It covers capped reads with the same refusal
 * codes, including the null device. It also covers reads and touches through a directory handle,
 * which must stay inside that directory. A last test has create_fresh_file empty an existing file
 * while refusing to replace a directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/safe_file.h"
#include "platform/support/test_support.h"

// The Windows opens of files that someone else may have planted. (Symbolic links and
// junctions cannot be made under wine; they wait for a real Windows machine.)
namespace yav::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

void spit(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadRegularFile, ReadsOnlyBoundedRegularFilesAndNeverWaits) {
  TempDir dir;
  spit(dir / "record", "hello\n");
  spit(dir / "big", std::string(101, 'x'));
  fs::create_directory(dir / "folder");

  EXPECT_EQ(read_regular_file(dir / "record", 100, Links::Refuse), "hello\n");
  EXPECT_EQ(read_regular_file(dir / "record", 100, Links::Follow), "hello\n");
  struct Case {
    fs::path path;
    std::error_code code;
  };
  // "missing/x" shows that a missing parent maps to the same no_such_file_or_directory as a
  // missing file.
  const Case refused[] = {
      {dir / "missing", std::make_error_code(std::errc::no_such_file_or_directory)},
      {dir / "missing" / "x", std::make_error_code(std::errc::no_such_file_or_directory)},
      {dir / "big", FileRefusal::TooLarge},
      {dir / "folder", FileRefusal::NotRegular},
      {"NUL", FileRefusal::NotRegular},  // the null device: endless for some readers
  };
  for (const auto& c : refused) {
    auto got = read_regular_file(c.path, 100, Links::Follow);
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(got.error() == c.code.default_error_condition())
        << c.path << ": " << got.error().message();
  }
  // Opening alone already refuses a directory, returning the bare FileRefusal without reading
  // anything.
  auto opened = open_regular_file(dir / "folder", Links::Refuse);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), FileRefusal::NotRegular);
  EXPECT_TRUE(open_regular_file(dir / "record", Links::Refuse));
  EXPECT_FALSE(is_symlink_quietly(dir / "record"));
  EXPECT_FALSE(is_symlink_quietly(dir / "folder"));
  EXPECT_FALSE(is_symlink_quietly(dir / "missing"));
}

TEST(DirectoryRelative, ReadsAndTouchesOnlyPlainNamesInTheDirectory) {
  TempDir dir;
  fs::create_directory(dir / "home");
  spit(dir / "home" / "record", "kept");
  spit(dir / "outside", "secret");
  DirectoryHandle home = open_directory_no_follow(dir / "home");
  ASSERT_TRUE(home);
  EXPECT_FALSE(open_directory_no_follow(dir / "home" / "record"));
  EXPECT_FALSE(open_directory_no_follow(dir / "missing"));

  EXPECT_EQ(read_regular_file_at(home, "record", 100), "kept");
  // Both separators are tried, since either one could climb out of the handle's directory.
  EXPECT_FALSE(read_regular_file_at(home, "..\\outside", 100));
  EXPECT_FALSE(read_regular_file_at(home, "../outside", 100));
  EXPECT_FALSE(read_regular_file_at(home, "missing", 100));

  // Touching an existing file leaves its content as it was.
  EXPECT_TRUE(touch_no_follow(home, "record"));
  EXPECT_EQ(read_file(dir / "home" / "record"), "kept");
  EXPECT_TRUE(touch_no_follow(home, "fresh"));
  EXPECT_EQ(read_file(dir / "home" / "fresh"), "");
  EXPECT_FALSE(touch_no_follow(home, "..\\made-outside"));
  EXPECT_FALSE(fs::exists(dir / "made-outside"));
  fs::create_directory(dir / "home" / "sub");
  // A subdirectory under the name is refused rather than touched.
  EXPECT_FALSE(touch_no_follow(home, "sub"));
}

TEST(CreateFreshFile, ReplacesWhateverFileHadTheName) {
  TempDir dir;
  spit(dir / "target", "old content");
  auto fresh = create_fresh_file(dir / "target", 0644);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // Drops the handle before the file is read back through its path.
  fresh->reset();
  EXPECT_EQ(read_file(dir / "target"), "");
  fs::create_directory(dir / "folder");
  // A directory under the name is refused and left standing.
  EXPECT_FALSE(create_fresh_file(dir / "folder", 0644));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace yav::platform
