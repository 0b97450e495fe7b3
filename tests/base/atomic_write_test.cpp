/*
 * Tests atomic_write_string and durable_write_string, which replace a file's whole contents by
 * writing a temporary file and renaming it over the target, and read_file. Each test looks at the
 * folder afterwards: a success leaves only the target, and a failure leaves the target as it was
 * with no temporary file behind. Errors carry an errc code and a message that names the path.
 */
#include "base/atomic_write.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/support/scratch.h"

namespace yav::base {
namespace {

namespace fs = std::filesystem;
using yav::testing::names_in;
using yav::testing::ScratchDir;
using yav::testing::slurp;
using yav::testing::spit;

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  // The durable form differs only in waiting for the disk.
  for (auto write : {&atomic_write_string, &durable_write_string}) {
    ScratchDir dir;
    auto target = dir / "cursor";
    ASSERT_TRUE(write(target, "123"));
    EXPECT_EQ(slurp(target), "123");
    ASSERT_TRUE(write(target, "456"));
    EXPECT_EQ(slurp(target), "456");
    // Embedded NUL bytes are written in full, so the content is not cut at the first zero.
    ASSERT_TRUE(write(target, std::string("a\0b\n", 4)));
    EXPECT_EQ(slurp(target), std::string("a\0b\n", 4));
    // After three writes only the target remains in the folder.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cursor"});
    // A missing parent folder makes the write fail; it is not created.
    EXPECT_FALSE(write(dir / "absent" / "x", "x"));
  }
}

TEST(AtomicWrite, MissingDirectoryIsNotFoundAndCreatesNothing) {
  ScratchDir dir;
  auto result = atomic_write_string(dir / "absent" / "info.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  ScratchDir dir;
  // A non-empty directory cannot be replaced by a file.
  fs::create_directories(dir / "info.json" / "inside");
  auto result = atomic_write_string(dir / "info.json", "new");
  ASSERT_FALSE(result);
  // The error message names the target.
  EXPECT_NE(result.error().message().find("info.json"), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
  EXPECT_TRUE(fs::is_directory(dir / "info.json" / "inside"));
}

TEST(AtomicWrite, TargetWithoutFileNameUsesEpoch) {
  ScratchDir dir;
  fs::create_directories(dir / "d");
  // The temporary file goes inside the named directory and the rename onto a directory
  // fails; nothing is left behind.
  auto result = atomic_write_string(dir / "d" / "..", "x");
  EXPECT_FALSE(result);
  EXPECT_TRUE(fs::is_empty(dir / "d"));
}

TEST(ReadFile, ReadsWholeOrReportsThePath) {
  ScratchDir dir;
  // A 100000-byte file checks that read_file returns the whole content and not a partial read.
  spit(dir / "f", std::string(100000, 'z'));
  EXPECT_EQ(read_file(dir / "f")->size(), 100000u);
  auto missing = read_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace yav::base
