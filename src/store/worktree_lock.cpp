#include "store/worktree_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/file_io.h"
#include "platform/path_lock.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

struct Held {
  std::uint32_t owner;
  unsigned long long device;
  unsigned long long inode;
  platform::PathLock lock;
  int depth;
  std::vector<std::function<void()>> after;
};

// The worktree locks this thread holds. A flock belongs to one open file, so a second lock
// of the same folder from this thread would wait for itself: nested takers count here
// instead. Per thread, so that another thread still waits for the holder as a process does;
// a forked child inherits the entries but not the right to them, hence the owner's pid.
thread_local std::vector<Held> held_locks;

std::chrono::milliseconds g_default_wait = kWorktreeLockWait;

Held* find_held(unsigned long long device, unsigned long long inode) {
  const std::uint32_t self = platform::current_pid();
  for (auto& entry : held_locks)
    if (entry.owner == self && entry.device == device && entry.inode == inode) return &entry;
  return nullptr;
}

Held* find_held(const fs::path& worktree) {
  auto status = platform::status_of(worktree.empty() ? fs::path(".") : worktree,
                                    platform::Links::Follow);
  if (!status) return nullptr;
  return find_held(status->device, status->file_id);
}

}  // namespace

std::chrono::milliseconds worktree_lock_wait() {
  return g_default_wait;
}

ScopedWorktreeLockWait::ScopedWorktreeLockWait(std::chrono::milliseconds wait)
    : previous_(g_default_wait) {
  g_default_wait = wait;
}

ScopedWorktreeLockWait::~ScopedWorktreeLockWait() {
  g_default_wait = previous_;
}

std::string WorktreeLockError::display() const {
  const std::string dir = base::decode_lossy(platform::utf8_of(worktree));
  if (timed_out())
    return fmt::format("{}: busy (another yav process kept it locked for more than the wait)", dir);
  return fmt::format("{}: {}", dir, code.message());
}

WorktreeLock::WorktreeLock(WorktreeLock&& other) noexcept
    : key_(other.key_), held_(std::exchange(other.held_, false)) {}

WorktreeLock& WorktreeLock::operator=(WorktreeLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = other.key_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

WorktreeLock::~WorktreeLock() {
  release();
}

void WorktreeLock::release() noexcept {
  if (!std::exchange(held_, false)) return;
  for (auto it = held_locks.begin(); it != held_locks.end(); ++it) {
    if (it->owner != platform::current_pid() || it->device != key_.device || it->inode != key_.inode) continue;
    if (--it->depth > 0) return;
    auto after = std::move(it->after);
    held_locks.erase(it);  // closes the folder, which lets the next holder in
    for (auto& work : after) {
      try {
        work();
      } catch (...) {
        // Work kept for later is best effort (a push); it must not end the program.
      }
    }
    return;
  }
}

tl::expected<WorktreeLock, WorktreeLockError> lock_worktree(const fs::path& worktree,
                                                            std::chrono::milliseconds wait) {
  auto fail = [&](int code) {
    return tl::unexpected(
        WorktreeLockError{worktree, std::error_code(code, std::generic_category())});
  };
  auto status = platform::status_of(worktree.empty() ? fs::path(".") : worktree,
                                    platform::Links::Follow);
  if (!status) {
    return tl::unexpected(WorktreeLockError{worktree, status.error()});
  }
  if (status->kind != platform::FileKind::Directory) return fail(ENOTDIR);
  const WorktreeLock::Key key{status->device, status->file_id};
  if (Held* entry = find_held(key.device, key.inode)) {
    ++entry->depth;
    return WorktreeLock(key);
  }
  auto lock = platform::lock_path(worktree, platform::LockTarget::Directory, wait);
  if (!lock) return fail(lock.error());
  held_locks.push_back(Held{platform::current_pid(), key.device, key.inode, std::move(*lock), 1, {}});
  return WorktreeLock(key);
}

bool holds_worktree_lock(const fs::path& worktree) {
  return find_held(worktree) != nullptr;
}

bool run_after_worktree_unlock(const fs::path& worktree, std::function<void()> work) {
  Held* entry = find_held(worktree);
  if (!entry) return false;
  entry->after.push_back(std::move(work));
  return true;
}

}  // namespace yav::store
