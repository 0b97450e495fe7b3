// The one lock of a store worktree: every read-modify-write of a worktree's files and its
// commit run under it, so that two writers (an amendment, a download's pending sections, the
// routing of a context body, a pull's rebase) never lose each other's changes or break each
// other's commits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace yav::store {

/// How long `lock_worktree` waits by default for the holders before it. Holders keep the lock
/// for a read, a write and a commit (each git call has its own, shorter limit), never for a
/// network transfer or a Claude turn; but writers that come at once (ten amendments, a
/// download beside them) queue, and on a loaded machine each holds it for seconds: the wait
/// outlasts such a queue, or the last writer in it would fail with its change unwritten.
inline constexpr std::chrono::seconds kWorktreeLockWait{120};

/// The wait `lock_worktree` takes when its caller names none: `kWorktreeLockWait`, or that of
/// the innermost live `ScopedWorktreeLockWait`.
std::chrono::milliseconds worktree_lock_wait();

/// While alive, `lock_worktree` waits `wait` by default. For tests of what a caller does when
/// the lock stays held past its wait; not thread-safe.
class ScopedWorktreeLockWait {
 public:
  explicit ScopedWorktreeLockWait(std::chrono::milliseconds wait);
  ~ScopedWorktreeLockWait();
  ScopedWorktreeLockWait(const ScopedWorktreeLockWait&) = delete;
  ScopedWorktreeLockWait& operator=(const ScopedWorktreeLockWait&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

/// Why a worktree could not be locked.
struct WorktreeLockError {
  std::filesystem::path worktree;
  /// std::errc::timed_out when the wait ran out; otherwise the error of opening the folder.
  std::error_code code;

  bool timed_out() const { return code == std::errc::timed_out; }
  /// "<worktree>: busy (another yav process kept it locked for more than the wait)" or
  /// "<worktree>: <reason>".
  std::string display() const;
};

/// Holds a worktree's lock until destroyed (the kernel releases it when the holder dies).
/// Move-only. Locks of one worktree nest within one thread: a holder may call code that
/// takes the same lock again (a commit inside a read-modify-write) without blocking on
/// itself; the lock is released when the outermost holder goes. Another thread or process
/// waits. Never hold it across a Psyche's Claude turn or a network transfer: a sync that a
/// commit asks for while the lock is held runs after the outermost holder released it.
class WorktreeLock {
 public:
  WorktreeLock(WorktreeLock&& other) noexcept;
  WorktreeLock& operator=(WorktreeLock&& other) noexcept;
  WorktreeLock(const WorktreeLock&) = delete;
  WorktreeLock& operator=(const WorktreeLock&) = delete;
  ~WorktreeLock();

 private:
  friend tl::expected<WorktreeLock, WorktreeLockError> lock_worktree(const std::filesystem::path&,
                                                                     std::chrono::milliseconds);
  struct Key {
    unsigned long long device = 0;
    unsigned long long inode = 0;
  };
  explicit WorktreeLock(Key key) : key_(key), held_(true) {}
  void release() noexcept;

  Key key_;
  bool held_ = false;
};

/// Takes the exclusive lock of `worktree` (an existing folder: the lock is on the folder
/// itself, so no lock file appears among the stored files), waiting at most `wait` for
/// another holder. On failure the caller must not rewrite the worktree's files.
tl::expected<WorktreeLock, WorktreeLockError> lock_worktree(
    const std::filesystem::path& worktree, std::chrono::milliseconds wait = worktree_lock_wait());

/// True when this thread holds the lock of `worktree`.
bool holds_worktree_lock(const std::filesystem::path& worktree);

/// When this thread holds the lock of `worktree`, keeps `work` to run right after the
/// outermost holder released it, and returns true; otherwise returns false and leaves `work`
/// to the caller. Lets a commit inside a locked update push without keeping others waiting.
bool run_after_worktree_unlock(const std::filesystem::path& worktree, std::function<void()> work);

}  // namespace yav::store
