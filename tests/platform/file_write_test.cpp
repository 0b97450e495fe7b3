/*
 * Checks that write_new_file puts exactly the given bytes, under exactly the given name, and
 * refuses an existing name or a missing folder. It checks that replace_file moves a source over a
 * target whether or not the target exists, and leaves the target alone when the source is missing.
 * It also checks that each make_temp_directory call gives a distinct empty folder, with the
 * prefix, directly inside the system temporary directory.
 */
#include "platform/file_write.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/safe_file.h"
#include "platform/support/test_support.h"
#include "platform/temp_dir.h"

namespace yav::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Building the path from std::u8string makes it read the bytes as UTF-8 on every system, not in
// the narrow locale encoding.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Bytes go out exactly: line ends stay "\n", NULs and bytes above 0x7f stay as they are,
// and a non-ASCII file name reads back as the same UTF-8.
TEST(WriteNewFile, WritesEveryByteAsGiven) {
  TempDir dir;
  // The explicit length keeps the bytes after the embedded NUL.
  const std::string bytes("one\ntwo\r\n\0\xff\xe2\x9c\x93 end\n", 19);
  const fs::path path = dir.path() / utf8_path("naïve ✓.txt");
  ASSERT_TRUE(write_new_file(path, bytes));
  // Read back with a 100-byte cap, not following links.
  EXPECT_EQ(read_regular_file(path, 100, Links::Refuse), bytes);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::u8string name = e.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  EXPECT_EQ(names, std::vector<std::string>{"naïve ✓.txt"});
}

TEST(WriteNewFile, AnExistingNameIsNeverWrittenThrough) {
  TempDir dir;
  std::ofstream(dir / "taken", std::ios::binary) << "old";
  auto again = write_new_file(dir / "taken", "new");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  // The refused write leaves the earlier content as it was.
  EXPECT_EQ(read_file(dir / "taken"), "old");
  auto no_folder = write_new_file(dir / "missing" / "x", "new");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), std::errc::no_such_file_or_directory);
}

TEST(ReplaceFile, ReplacesTheTargetInOneStep) {
  TempDir dir;
  ASSERT_TRUE(write_new_file(dir / "a.tmp", "first"));
  ASSERT_TRUE(replace_file(dir / "a.tmp", dir / "a"));  // no target yet
  ASSERT_TRUE(write_new_file(dir / "b.tmp", "second"));
  ASSERT_TRUE(replace_file(dir / "b.tmp", dir / "a"));  // over an existing one
  EXPECT_EQ(read_file(dir / "a"), "second");
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
  EXPECT_FALSE(fs::exists(dir / "b.tmp"));
  auto missing = replace_file(dir / "gone.tmp", dir / "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The failed replace leaves the target's content as it was.
  EXPECT_EQ(read_file(dir / "a"), "second");
}

TEST(TempDirectory, EachCallMakesANewFolderOfItsOwn) {
  auto one = make_temp_directory("yav-made-");
  auto two = make_temp_directory("yav-made-");
  ASSERT_TRUE(one && two);
  // Two calls with the same prefix still give different folders.
  EXPECT_NE(*one, *two);
  for (const auto& made : {*one, *two}) {
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
    EXPECT_TRUE(made.filename().string().starts_with("yav-made-")) << made;
    // Taking the parent of temp_directory_path() / "x" smooths over any trailing separator, so the
    // check is that the folder sits directly in the temporary directory.
    EXPECT_EQ(made.parent_path(), (fs::temp_directory_path() / "x").parent_path());
    // fs::remove succeeds here because each folder is still empty.
    fs::remove(made);
  }
}

}  // namespace
}  // namespace yav::platform
