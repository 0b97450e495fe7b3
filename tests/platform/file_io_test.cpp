/*
 * Tests the descriptor-level file calls against bytes read back from disk. Each test makes a fresh
 * TempDir, opens files through open_file with a designated-initializer OpenOptions, and writes
 * with write_exactly. Each then checks contents through read_file or its own read loop, and kinds,
 * sizes and identities through status_of. Failures come back as error codes compared with
 * std::errc values or with FileRefusal::SymbolicLink.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include "platform/file_write.h"
#include "platform/support/test_support.h"
#include "platform/utf8_path.h"

namespace yav::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Gathers from the descriptor's current offset until read_some gives zero bytes or an error. An
// error ends the loop quietly with what was read so far, so it shows up only as a mismatch in the
// caller's comparison.
std::string read_file_whole(int fd) {
  std::string text;
  char buffer[7];  // small, so the loop is what gathers the file
  for (;;) {
    auto n = read_some(fd, buffer, sizeof buffer);
    if (!n || *n == 0) return text;
    text.append(buffer, *n);
  }
}

// Line feeds, a lone carriage return, a NUL and a Ctrl-Z reach the disk and come back as
// they were: nothing is translated on any system.
TEST(FileIo, BytesGoAndComeBackUntranslated) {
  TempDir dir;
  // The literal is split so "f" is not taken into the \x1a hex escape. The explicit length keeps
  // the bytes after the embedded NUL.
  const std::string bytes(
      "a\nb\r\nc\rd\0e\x1a"
      "f\n",
      14);
  const fs::path path = dir / "f";
  {
    auto fd = open_file(path, {.write = true, .create = true, .exclusive = true});
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_TRUE(write_exactly(fd->get(), bytes));
    ASSERT_TRUE(sync_file(fd->get()));
    // close_file consumes the descriptor and returns a result, so a failed close is caught here
    // rather than lost in a destructor.
    ASSERT_TRUE(close_file(std::move(*fd)));
  }
  EXPECT_EQ(read_file(path), bytes);
  auto fd = open_file(path, {.read = true});
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_file_whole(fd->get()), bytes);
  char middle[3];
  // read_at reads at offset 2 whatever the current position, which read_file_whole has left at the
  // end. Bytes 2 to 4 are b, CR, LF.
  auto n = read_at(fd->get(), 2, middle, sizeof middle);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(middle, *n), "b\r\n");
  auto status = status_of(fd->get());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, FileKind::Regular);
  EXPECT_EQ(status->size, bytes.size());
}

TEST(FileIo, CreateExclusiveTruncateAndAppend) {
  TempDir dir;
  const fs::path path = dir / "f";
  ASSERT_TRUE(open_file(path, {.write = true, .create = true, .exclusive = true}));
  // The path exists after the first exclusive create, so repeating it must fail with file_exists.
  auto again = open_file(path, {.write = true, .create = true, .exclusive = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  for (const char* line : {"one\n", "two\n"}) {
    // Each append-mode open writes after the current end, so the two passes give "one\ntwo\n"
    // rather than the second line overwriting the first.
    auto fd = open_file(path, {.append = true, .create = true});
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_exactly(fd->get(), line));
  }
  EXPECT_EQ(read_file(path), "one\ntwo\n");
  {
    auto fd = open_file(path, {.read = true, .write = true});
    ASSERT_TRUE(fd);
    // Cutting to 3 bytes keeps "one" and drops its newline and the second line.
    ASSERT_TRUE(truncate_file(fd->get(), 3));
  }
  EXPECT_EQ(read_file(path), "one");
  // Opening with truncate empties the file without any write.
  ASSERT_TRUE(open_file(path, {.write = true, .truncate = true}));
  EXPECT_EQ(read_file(path), "");
  auto missing = open_file(dir / "missing", {.read = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Names with blanks and outside ASCII are the files they name, in both directions.
TEST(FileIo, Utf8PathsReachTheirFiles) {
  TempDir dir;
  const std::string name = "a b \xC3\xA9\xE2\x82\xAC \xF0\x9F\x90\xA6.txt";
  const fs::path path = dir.path() / path_from_utf8(name);
  auto fd = open_file(path, {.write = true, .create = true});
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_exactly(fd->get(), "x\n"));
  fd->reset();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // The directory holds only this file, so the single name listed must convert back to the exact
    // UTF-8 bytes.
    names.push_back(utf8_of(entry.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_EQ(utf8_of(path_from_utf8(name)), name);
  EXPECT_EQ(read_file(path), "x\n");
}

TEST(FileIo, StatusTellsKindsAndChanges) {
  TempDir dir;
  // Refusing links still reports a directory, since the path is not a link.
  auto of_dir = status_of(dir.path(), Links::Refuse);
  ASSERT_TRUE(of_dir);
  EXPECT_EQ(of_dir->kind, FileKind::Directory);
  EXPECT_FALSE(status_of(dir / "missing", Links::Follow));
  ASSERT_TRUE(open_file(dir / "a", {.write = true, .create = true}));
  ASSERT_TRUE(open_file(dir / "b", {.write = true, .create = true}));
  auto a = status_of(dir / "a", Links::Follow);
  auto b = status_of(dir / "b", Links::Follow);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, FileKind::Regular);
  EXPECT_NE(a->file_id, b->file_id);
  ASSERT_TRUE(replace_file(dir / "b", dir / "a"));
  auto replaced = status_of(dir / "a", Links::Follow);
  ASSERT_TRUE(replaced);
  // After b is moved over a, the name a carries b's file_id, so the file itself was moved rather
  // than its contents copied.
  EXPECT_EQ(replaced->file_id, b->file_id);
}

// A link in place of the file is refused itself, never followed to what it names.
TEST(FileIo, NoFollowRefusesALink) {
  TempDir dir;
  ASSERT_TRUE(open_file(dir / "target", {.write = true, .create = true}));
  std::error_code ec;
  fs::create_symlink(dir / "target", dir / "link", ec);
  // Creating symbolic links can fail on some systems, for lack of privilege for instance; the test
  // then skips rather than fails.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  for (const OpenOptions& options : {OpenOptions{.read = true, .no_follow = true},
                                     OpenOptions{.write = true, .create = true, .no_follow = true},
                                     OpenOptions{.append = true, .no_follow = true}}) {
    auto fd = open_file(dir / "link", options);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error(), make_error_code(FileRefusal::SymbolicLink));
  }
  auto link = status_of(dir / "link", Links::Refuse);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, FileKind::Link);
  // Following the link reaches the regular target file.
  EXPECT_EQ(status_of(dir / "link", Links::Follow)->kind, FileKind::Regular);
}

}  // namespace
}  // namespace yav::platform
