// The record lock between processes made by fork(); Windows needs a helper program for them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_write.h"
#include "home/file_lock.h"
#include "support/perch_tree.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::slurp;
using yav::testing::spit;

class RecordLockAcrossProcesses : public yav::testing::HomeTest {
 protected:
  fs::path counter() const { return work() / "counter"; }
};

// Read-modify-write of one counter by several processes: with the lock no increment is lost.
TEST_F(RecordLockAcrossProcesses, SerialisesReadModifyWriteAcrossProcesses) {
  spit(counter(), "0");
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kIncrements; ++i) {
        auto lock = lock_record(counter());
        if (!lock) ::_exit(1);
        int value = std::stoi(*slurp(counter()));
        if (!yav::base::atomic_write_string(counter(), std::to_string(value + 1))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(slurp(counter()), std::to_string(kProcesses * kIncrements));
  EXPECT_TRUE(fs::exists(record_lock_path(counter())));
  EXPECT_EQ(record_lock_path(counter()).filename(), "counter.lock");
}

TEST_F(RecordLockAcrossProcesses, WaitsABoundedTimeAndIsFreedWhenTheHolderEnds) {
  std::optional<RecordLock> held;
  {
    auto lock = lock_record(counter());
    ASSERT_TRUE(lock.has_value());
    held.emplace(std::move(*lock));
  }
  // Another process cannot take it while we hold it, and gives up after its wait.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = lock_record(counter(), std::chrono::milliseconds(50));
    ::_exit(!lock && lock.error().code == std::errc::timed_out ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  held.reset();
  EXPECT_TRUE(lock_record(counter(), std::chrono::milliseconds(0)).has_value());

  EXPECT_FALSE(lock_record(work() / "missing-dir" / "record").has_value());
}

}  // namespace
}  // namespace yav::home
