/*
 * Checks, on POSIX, the guarded file calls: capped reads under a link policy, touching a name
 * through a directory handle, refusing links and non-directories, and creating owner-only folders
 * and files. Each test builds its fixtures in a TempDir, including fifos, directories and symbolic
 * links to /dev/zero or to files outside it. Each test checks both the success cases and the exact
 * refusal. Errors are compared with the expected code's default condition, so a system errno and a
 * generic errc count as equal.
 */
#include "platform/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes in binary mode so no newline is translated; the temporary stream flushes and closes at
// the end of the statement, and write errors go unchecked.
void spit(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadRegularFile, ReadsOnlyBoundedRegularFilesAndNeverWaits) {
  TempDir dir;
  spit(dir / "record", "hello");
  // 101 bytes is one past the 100-byte limit passed below, so the size check is hit at its edge;
  // "record" holds 5 bytes.
  spit(dir / "big", std::string(101, 'x'));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  fs::create_directory(dir / "folder");
  // Followed, this link reaches a character device with no end of file, so it must be refused by
  // kind rather than read up to the limit.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "record", dir / "link");

  EXPECT_EQ(read_regular_file(dir / "record", 100, Links::Refuse), "hello");
  EXPECT_EQ(read_regular_file(dir / "link", 100, Links::Follow), "hello");

  struct Case {
    const char* name;
    Links links;
    std::error_code code;
  };
  // "zero" appears twice: under Follow its target's kind decides the outcome, and under Refuse the
  // link itself is refused first.
  const Case refused[] = {
      {"missing", Links::Follow, std::make_error_code(std::errc::no_such_file_or_directory)},
      {"big", Links::Follow, FileRefusal::TooLarge},
      {"pipe", Links::Follow, FileRefusal::NotRegular},  // would block without a writer
      {"folder", Links::Follow, FileRefusal::NotRegular},
      {"zero", Links::Follow, FileRefusal::NotRegular},  // endless
      {"link", Links::Refuse, FileRefusal::SymbolicLink},
      {"zero", Links::Refuse, FileRefusal::SymbolicLink},
  };
  for (const auto& c : refused) {
    auto got = read_regular_file(dir / c.name, 100, c.links);
    // ASSERT_FALSE ends the test on an unexpected success, so error() is never called on a value.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error() == c.code.default_error_condition())
        << c.name << ": " << got.error().message();
  }
}

TEST(TouchNoFollow, CreatesKeepsAndReplacesLinksWithoutTouchingTheirTargets) {
  TempDir dir;
  TempDir outside;
  spit(outside / "victim", "precious");
  spit(dir / "kept", "content");
  fs::create_symlink(outside / "victim", dir / "marker");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // The names passed to touch_no_follow below are resolved relative to this handle.
  DirectoryHandle fd = open_directory_no_follow(dir.path());
  ASSERT_TRUE(fd);

  EXPECT_TRUE(touch_no_follow(fd, "fresh"));
  EXPECT_TRUE(fs::is_regular_file(dir / "fresh"));
  // An existing file is touched without truncation, as the unchanged content shows.
  EXPECT_TRUE(touch_no_follow(fd, "kept"));
  EXPECT_EQ(testing::read_file(dir / "kept"), "content");
  // The link is replaced by a regular file in place; the target outside the directory keeps its
  // text.
  EXPECT_TRUE(touch_no_follow(fd, "marker"));
  EXPECT_FALSE(fs::is_symlink(dir / "marker"));
  EXPECT_EQ(testing::read_file(outside / "victim"), "precious");
  EXPECT_FALSE(touch_no_follow(fd, "pipe"));  // refused, not waited on
}

TEST(OpenDirectoryNoFollow, RefusesLinksAndFiles) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  spit(dir / "file", "");
  EXPECT_TRUE(open_directory_no_follow(dir / "real"));
  EXPECT_FALSE(open_directory_no_follow(dir / "link"));
  EXPECT_FALSE(open_directory_no_follow(dir / "file"));
  EXPECT_TRUE(is_symlink_quietly(dir / "link"));
  EXPECT_FALSE(is_symlink_quietly(dir / "real"));
}

TEST(CreatePrivate, OwnerOnlyWhateverTheUmaskAndNeverThroughALink) {
  TempDir dir;
  const mode_t old = ::umask(0);  // the most open umask: the modes must not rely on it
  auto folder = create_private_directory(dir / "d");
  auto file = create_private_file(dir / "f");
  ::umask(old);
  // A value of true means the item was newly created; the checks below show that an existing one
  // yields false instead.
  ASSERT_TRUE(folder && *folder);
  ASSERT_TRUE(file && *file);
  auto mode = [](const fs::path& p) {
    // lstat reports on a link itself, and the mask keeps the permission and special bits while
    // dropping the file type.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir / "d"), 0700u);
  EXPECT_EQ(mode(dir / "f"), 0600u);

  // What exists is left as it is: a folder, a file, a link and what it points to.
  ::chmod((dir / "f").c_str(), 0644);
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(create_private_directory(dir / "d"), false);
  EXPECT_EQ(create_private_file(dir / "f"), false);
  // "link" points to a name that does not exist, and creating through it must neither succeed nor
  // bring the target into being.
  EXPECT_EQ(create_private_file(dir / "link"), false);
  EXPECT_EQ(mode(dir / "f"), 0644u);
  EXPECT_FALSE(fs::exists(dir / "target"));
  // A missing parent is a failure, not a quiet false.
  EXPECT_FALSE(create_private_directory(dir / "missing" / "d"));
}

}  // namespace
}  // namespace yav::platform
