/*
 * Derives a record's lock path by appending ".lock" and takes the platform's waiting file lock on
 * it. An errno from the platform becomes an IoError naming the lock file.
 */
#include "home/file_lock.h"

#include <system_error>

namespace yav::home {
namespace {

yav::base::IoError io_error(const std::filesystem::path& path, int code) {
  return yav::base::IoError{path, std::error_code(code, std::generic_category())};
}

}  // namespace

std::filesystem::path record_lock_path(const std::filesystem::path& record) {
  std::filesystem::path lock = record;
  // Appended to the whole name, so "a.json" locks "a.json.lock" and the extension is kept.
  lock += ".lock";
  return lock;
}

tl::expected<RecordLock, yav::base::IoError> lock_record(const std::filesystem::path& record,
                                                         std::chrono::milliseconds wait) {
  std::filesystem::path path = record_lock_path(record);
  auto lock = yav::platform::lock_path(path, yav::platform::LockTarget::File, wait);
  if (!lock) return tl::make_unexpected(io_error(path, lock.error()));
  return RecordLock(std::move(*lock));
}

}  // namespace yav::home
