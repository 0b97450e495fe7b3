// Alarm files on POSIX: a FIFO in the file's place, and writers in other processes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "hooks/alarms.h"
#include "hooks/support/temp_home.h"
#include "platform/clock.h"
#include "transport/perch_dir.h"
#include "transport/spool.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;

// Reads every row in the spool of id's perch; both .value() calls throw if the perch directory or
// the spool read fails, which fails the test.
std::vector<transport::SpoolRow> spooled_rows(std::string_view id) {
  return transport::peek_all(transport::perch_dir_for(id).value()).value();
}

// Opening a FIFO waits until its other end is opened, so a prompt false from append_alarm shows it
// checks what the file is before using it; the FIFO is left in place, not replaced.
TEST(AlarmFile, AFifoInItsPlaceIsRefusedNotWaitedOn) {
  test::TempHome home;
  const fs::path file = alarm_file_path("alpha").value();
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_FALSE(append_alarm(file, {now_secs() + 60, "new"}));
  EXPECT_TRUE(fs::is_fifo(file));
}

TEST(DrainDueIntoCache, ConcurrentWritersLoseNoAlarm) {
  test::TempHome home;
  const fs::path file = alarm_file_path("alpha").value();
  constexpr int kWriters = 6;
  constexpr int kPerWriter = 15;
  constexpr int kDrains = 30;
  const std::int64_t now = now_secs();

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Each child appends 15 alarms far in the future, with epochs unique per writer and index
    // because i stays under 1000, and exits with 1 if any append failed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kPerWriter; ++i) {
        if (!append_alarm(file, {now + 100000 + w * 1000 + i, fmt::format("w{}-{}", w, i)})) {
          ++failures;
        }
      }
      // _exit skips the exit handlers and stdio flushing that the forked copy inherited from the
      // test process.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Meanwhile the listener fires one due alarm after another, rewriting the file each time.
  for (int d = 0; d < kDrains; ++d) {
    // Each drain fires a single due entry from the cache and rewrites the file, so it must merge
    // in whatever the writers appended meanwhile.
    std::vector<AlarmEntry> cache{{now - 1, fmt::format("due-{}", d)}};
    drain_due_into_cache(cache, "alpha", file);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // All 6 × 15 = 90 writer alarms survive and no due entry is left in the file; each of the 30
  // drains stored exactly one spool row.
  auto entries = load_with_mtime(file).entries;
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      EXPECT_NE(std::find(entries.begin(), entries.end(),
                          AlarmEntry{now + 100000 + w * 1000 + i, fmt::format("w{}-{}", w, i)}),
                entries.end())
          << w << "/" << i;
    }
  }
  EXPECT_EQ(spooled_rows("alpha").size(), static_cast<std::size_t>(kDrains));
}

}  // namespace
}  // namespace yav::hooks
