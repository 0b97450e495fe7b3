// Exclusive advisory locks (flock) that serialise a read-modify-write between processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <tl/expected.hpp>

#include "platform/fd.h"

namespace yav::platform {

/// What to lock: a directory (nothing is created), or a lock file (created when missing).
enum class LockTarget { Directory, File };

/// Holds the lock until destroyed; the kernel also releases it when the holder dies.
class PathLock {
 public:
  explicit PathLock(UniqueFd fd) : fd_(std::move(fd)) {}
  PathLock(UniqueFd fd, UniqueFd second) : fd_(std::move(fd)), second_(std::move(second)) {}

 private:
  UniqueFd fd_;
  UniqueFd second_;  // Windows: the lock earlier versions look for, held alongside
};

/// Where a directory's lock is kept on a system that cannot lock a directory itself
/// (Windows): a folder that every process of the user agrees on, asked for (and created
/// when missing) at the first directory lock. Programs that name none lock in the temporary
/// folder alone, which processes with different temporary folders do not share. POSIX locks
/// the directory itself and never asks.
void set_directory_lock_folder(std::function<std::filesystem::path()> folder);

/// Takes an exclusive lock on `path`, waiting at most `wait` for another holder (without a
/// wait: as long as it takes). A wait that lasts is told once (`WaitNotice`, naming `path`).
/// Fails with the errno of the open or lock, or ETIMEDOUT when the wait runs out. A lock is held by
/// one open file: a second lock of the same path in the same process waits like any other holder.
tl::expected<PathLock, int> lock_path(const std::filesystem::path& path, LockTarget target,
                                      std::optional<std::chrono::milliseconds> wait);

/// Creates `path` as a new file (mode 0600; refused with EEXIST when anything, a link
/// included, has that name) and locks it at once, so that `try_lock_existing_file` can tell
/// a file in use from one its creator left behind.
tl::expected<PathLock, int> create_locked_file(const std::filesystem::path& path);

/// Takes an exclusive lock on the existing file `path` without waiting; a link is not
/// followed and nothing is created. Fails with the errno of the open or the lock
/// (EWOULDBLOCK: another holds it).
tl::expected<PathLock, int> try_lock_existing_file(const std::filesystem::path& path);

}  // namespace yav::platform
