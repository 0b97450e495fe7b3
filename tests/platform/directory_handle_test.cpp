// Work relative to a directory held open, as the inbox writes and drains it, on both systems.
#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/safe_file.h"
#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(DirectoryHandle, CreatesRenamesWithoutReplacingReadsAndRemovesWithinItsFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir / "inbox");
  DirectoryHandle perch = open_directory_no_follow(dir.path());
  ASSERT_TRUE(perch);
  DirectoryHandle inbox = open_directory_no_follow_at(perch, "inbox");
  ASSERT_TRUE(inbox);
  EXPECT_FALSE(open_directory_no_follow_at(perch, "missing"));

  auto file = create_new_file_at(inbox, "1.msg.tmp");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(write_exactly(file->get(), "hi\n"));
  file->reset();
  auto again = create_new_file_at(inbox, "1.msg.tmp");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_FALSE(open_directory_no_follow_at(inbox, "1.msg.tmp"));  // a file is no folder

  // A rename never replaces: the one already there stays as it was.
  ASSERT_TRUE(create_new_file_at(inbox, "kept.msg"));
  EXPECT_EQ(rename_no_replace_at(inbox, "1.msg.tmp", "kept.msg"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "inbox" / "kept.msg"), "");
  EXPECT_FALSE(rename_no_replace_at(inbox, "1.msg.tmp", "1.msg"));
  EXPECT_EQ(read_regular_file_at(inbox, "1.msg", 100).value_or("?"), "hi\n");

  EXPECT_FALSE(remove_file_at(inbox, "1.msg"));
  EXPECT_EQ(remove_file_at(inbox, "1.msg"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(dir / "inbox" / "1.msg"));
  EXPECT_TRUE(touch_no_follow(perch, ".has-messages"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / ".has-messages"));
}

}  // namespace
}  // namespace yav::platform
