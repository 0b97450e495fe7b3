/*
 * Tests WrapperLog, which writes each entry as a "[HH:MM:SS] text" line and each block as a header
 * entry followed by its body lines prefixed ">>>  ". A log whose folder is missing drops entries
 * without creating the folder. A size limit rotates the file into a single ".1" copy, and a
 * symlink at the log path is never written through.
 */
#include "wrapper/wrapper_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/support/scratch.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;
using yav::testing::slurp;

// The log's text with each "[HH:MM:SS]" replaced by "[T]".
std::string untimed(const fs::path& path) {
  // Stamps change from run to run, so they are masked before the text is compared.
  return std::regex_replace(slurp(path).value_or(""), std::regex(R"(\[\d\d:\d\d:\d\d\])"), "[T]");
}

TEST(WrapperLog, EntriesAndBlocks) {
  yav::testing::ScratchDir dir;
  WrapperLog log(dir.path() / "w.log");
  log.log("started");
  log.log_block("H1", " \n\n ");
  log.log_block("H2", "a\r\nb\n");
  log.log_block("H3", "a\n\nb");
  // A blank body becomes "(empty)"; CRLF splits lines and a trailing newline adds no line, but the
  // inner blank line of H3 is kept.
  EXPECT_EQ(untimed(dir.path() / "w.log"),
            "[T] started\n[T] H1\n>>>  (empty)\n[T] H2\n>>>  a\n>>>  b\n[T] H3\n>>>  a\n>>>  \n>>>  b\n");
}

TEST(WrapperLog, MissingFolderLosesEntriesQuietly) {
  yav::testing::ScratchDir dir;
  WrapperLog log(dir.path() / "no" / "such" / "w.log");
  log.log("lost");
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST(WrapperLog, RotatesIntoOneOlderCopy) {
  yav::testing::ScratchDir dir;
  const fs::path path = dir.path() / "w.log";
  WrapperLog log(path, 100);
  for (int i = 0; i < 50; ++i) log.log("0123456789 0123456789");
  // One entry is 33 bytes (an 11-byte stamp, 21 bytes of text, a newline), so the 40 bytes of
  // slack allow one entry past the limit.
  EXPECT_LE(fs::file_size(path), 100u + 40u);
  EXPECT_TRUE(fs::exists(dir.path() / "w.log.1"));
  EXPECT_FALSE(fs::exists(dir.path() / "w.log.2"));
  EXPECT_LE(fs::file_size(dir.path() / "w.log.1"), 100u + 40u);
}

TEST(WrapperLog, NeverWritesThroughALink) {
  yav::testing::ScratchDir dir;
  yav::testing::spit(dir.path() / "victim", "keep");
  fs::create_symlink(dir.path() / "victim", dir.path() / "w.log");
  // A temporary logger writes once and is destroyed.
  WrapperLog(dir.path() / "w.log").log("x");
  EXPECT_EQ(slurp(dir.path() / "victim"), "keep");
}

}  // namespace
}  // namespace yav::wrapper
