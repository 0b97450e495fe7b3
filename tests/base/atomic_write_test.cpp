#include "base/atomic_write.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "base/support/scratch.h"

namespace yav::base {
namespace {

namespace fs = std::filesystem;
using yav::testing::ScratchDir;
using yav::testing::slurp;
using yav::testing::spit;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  // The durable form differs only in waiting for the disk.
  for (auto write : {&atomic_write_string, &durable_write_string}) {
    ScratchDir dir;
    auto target = dir / "cursor";
    ASSERT_TRUE(write(target, "123"));
    EXPECT_EQ(slurp(target), "123");
    ASSERT_TRUE(write(target, "456"));
    EXPECT_EQ(slurp(target), "456");
    ASSERT_TRUE(write(target, std::string("a\0b\n", 4)));
    EXPECT_EQ(slurp(target), std::string("a\0b\n", 4));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cursor"});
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
  EXPECT_NE(result.error().message().find("info.json"), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
  EXPECT_TRUE(fs::is_directory(dir / "info.json" / "inside"));
}

TEST(AtomicWrite, SweepsTemporaryFilesOfDeadWritersOnly) {
  ScratchDir dir;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string dead_tmp = fmt::format("info.json.{}.0123456789abcdef.tmp", dead);
  const std::string live_tmp = fmt::format("info.json.{}.0123456789abcdef.tmp", ::getppid());
  const std::string other_tmp = fmt::format("other.json.{}.0123456789abcdef.tmp", dead);
  for (const auto& name : {dead_tmp, live_tmp, other_tmp, std::string("info.json.bak.tmp")}) {
    spit(dir / name, "partial");
  }
  ASSERT_TRUE(atomic_write_string(dir / "info.json", "{}"));
  auto names = names_in(dir.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), dead_tmp), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), live_tmp), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), other_tmp), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "info.json.bak.tmp"), 1);
}

// Two processes replace one record many times while this one reads it: every read parses,
// and no temporary file is left behind.
TEST(AtomicWrite, ConcurrentWritersNeverMixTheirContent) {
  ScratchDir dir;
  const auto target = dir / "info.json";
  ASSERT_TRUE(atomic_write_string(target, R"({"writer":"none"})"));
  constexpr int kWrites = 400;
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Writers of different lengths, so a mixture would show as broken JSON.
      Json record = Json::object();
      record["writer"] = w;
      record["padding"] = std::string(w == 0 ? 20000 : 300, static_cast<char>('a' + w));
      const std::string text = dump_compact(record);
      for (int i = 0; i < kWrites; ++i) {
        if (!atomic_write_string(target, text)) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  int reads = 0, bad = 0, running = 2;
  while (running > 0) {
    auto text = slurp(target);
    ++reads;
    if (!text || !JsonDocument::parse(*text)) ++bad;
    running = 0;
    for (pid_t pid : writers) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) ++running;
    }
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
  auto final_text = slurp(target);
  ASSERT_TRUE(final_text);
  EXPECT_TRUE(JsonDocument::parse(*final_text));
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
  spit(dir / "f", std::string(100000, 'z'));
  EXPECT_EQ(read_file(dir / "f")->size(), 100000u);
  auto missing = read_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace yav::base
