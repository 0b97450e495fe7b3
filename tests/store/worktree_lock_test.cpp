/*
 * Tests for `lock_worktree` on a temporary folder: a thread can take the lock again while holding
 * it, other threads and processes stay out until the outermost hold ends, failures say why, and
 * work registered with `run_after_worktree_unlock` waits for the final release. Other processes
 * are simulated with `fork`, and the child's exit status carries its verdict.
 */
#include "store/worktree_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorktreeLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes running at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("yav-wtlock-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Whether a child process gets the lock within `wait` (it exits 0 when it did).
  bool other_process_locks(std::chrono::milliseconds wait) const {
    const pid_t child = ::fork();
    // `_exit` ends the forked copy without running its atexit handlers or static destructors.
    if (child == 0) _exit(lock_worktree(dir_, wait) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path dir_;
};

TEST_F(WorktreeLockTest, NestsInOneThreadAndKeepsOthersOutUntilTheOutermostGoes) {
  {
    auto outer = lock_worktree(dir_);
    ASSERT_TRUE(outer);
    EXPECT_TRUE(holds_worktree_lock(dir_));
    {
      // A nested taker never waits for its own thread's lock.
      auto inner = lock_worktree(dir_, 0ms);
      ASSERT_TRUE(inner);
      // The outer hold must survive both the move and the end of the moved-to handle.
      auto moved = std::move(*inner);
    }
    EXPECT_TRUE(holds_worktree_lock(dir_));
    EXPECT_FALSE(other_process_locks(50ms));
    bool other_thread = true;
    // A second thread in the same process is kept out too, so nesting is per thread, not per
    // process.
    std::thread([&] { other_thread = lock_worktree(dir_, 50ms).has_value(); }).join();
    EXPECT_FALSE(other_thread);
  }
  EXPECT_FALSE(holds_worktree_lock(dir_));
  EXPECT_TRUE(other_process_locks(0ms));
}

TEST_F(WorktreeLockTest, SaysWhyItFailed) {
  auto held = lock_worktree(dir_);
  ASSERT_TRUE(held);
  const pid_t child = ::fork();
  if (child == 0) {
    auto busy = lock_worktree(dir_, 20ms);
    // The child exits 0 only when the call failed, the failure was a timeout, and its message
    // mentions "busy".
    _exit(!busy && busy.error().timed_out() &&
                  busy.error().display().find("busy") != std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto missing = lock_worktree(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().timed_out());
  // A folder that does not exist fails at once with the OS error, not with a timeout.
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(WorktreeLockTest, KeptWorkRunsAfterTheRelease) {
  // With no lock held, the work is refused rather than queued.
  EXPECT_FALSE(run_after_worktree_unlock(dir_, [] {}));
  bool ran = false;
  bool free_when_run = false;
  {
    auto outer = lock_worktree(dir_);
    ASSERT_TRUE(outer);
    {
      auto inner = lock_worktree(dir_);
      ASSERT_TRUE(inner);
      EXPECT_TRUE(run_after_worktree_unlock(dir_, [&] {
        ran = true;
        free_when_run = other_process_locks(0ms);
      }));
    }
    // Releasing only the inner hold does not run the kept work.
    EXPECT_FALSE(ran);
  }
  EXPECT_TRUE(ran);
  EXPECT_TRUE(free_when_run);
}

}  // namespace
}  // namespace yav::store
