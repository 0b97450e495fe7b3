// A file's identity and time together with the clock they are judged by, as one seam.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/fs_quiet.h"

namespace yav::platform {

/// Where a caller that judges files by their age learns both what a file stands as and what
/// time it is. A test fakes both through the same object, so a file's real time is never
/// compared with a clock that was set apart from it.
class FileClock {
 public:
  FileClock() = default;
  FileClock(const FileClock&) = delete;
  FileClock& operator=(const FileClock&) = delete;
  virtual ~FileClock() = default;

  /// The identity of `path` now, its modification time included (as `file_identity`).
  virtual FileIdentity identity(const std::filesystem::path& path) const {
    return file_identity(path);
  }
  /// The time now, on the clock the file system stamps files with.
  virtual std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now();
  }
  /// `is_settled` of `id` by this clock's `now`.
  bool settled(const FileIdentity& id) const { return is_settled(id, now()); }
};

/// The file system and the real clock.
inline const FileClock& real_file_clock() {
  static const FileClock real;
  return real;
}

}  // namespace yav::platform
