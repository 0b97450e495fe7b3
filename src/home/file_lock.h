// Serialises read-modify-write of one record between processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <tl/expected.hpp>

#include "base/atomic_write.h"
#include "platform/path_lock.h"

namespace yav::home {

/// How long `lock_record` waits for another process to finish its update. A holder replaces
/// the record with an fsync, which a disk busy with other writes can make last seconds, and
/// a few holders in a row must not make a change (an alarm, a held message) fail to be made.
inline constexpr std::chrono::seconds kRecordLockWait{60};

/// An exclusive advisory lock (flock) on `<record>.lock` beside a record file. Every process
/// that rewrites the record from what it read takes it for the whole read, change and atomic
/// replacement, so no writer's change is lost. Released when destroyed (and by the kernel
/// when the holder dies). Readers need no lock: the record is only ever replaced whole.
class RecordLock {
 public:
  RecordLock(RecordLock&&) = default;
  RecordLock& operator=(RecordLock&&) = default;

 private:
  friend tl::expected<RecordLock, yav::base::IoError> lock_record(const std::filesystem::path&,
                                                                  std::chrono::milliseconds);
  explicit RecordLock(yav::platform::PathLock lock) : lock_(std::move(lock)) {}
  yav::platform::PathLock lock_;
};

/// `<record>.lock`, the lock file of `record`.
std::filesystem::path record_lock_path(const std::filesystem::path& record);

/// Takes the lock of `record`, waiting at most `wait` for another holder. Fails when the
/// lock file cannot be opened (for instance, the record's directory is missing) or the wait
/// runs out (std::errc::timed_out); the caller must then not rewrite the record.
tl::expected<RecordLock, yav::base::IoError> lock_record(
    const std::filesystem::path& record, std::chrono::milliseconds wait = kRecordLockWait);

}  // namespace yav::home
