// The creation (birth) and modification times of a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace yav::platform {

/// What the file system keeps of a file's times.
struct FileTimes {
  /// The creation time; none where the file system keeps none (statx gives no STATX_BTIME,
  /// as on tmpfs before Linux 5.x or on some network file systems).
  std::optional<std::chrono::system_clock::time_point> birth;
  std::chrono::system_clock::time_point modified;
};

/// The times of `path` (a symbolic link is followed); none when it cannot be examined.
std::optional<FileTimes> file_times(const std::filesystem::path& path);

/// Sets the modification time of `path`, a file or a folder (a symbolic link is followed);
/// false when it cannot be set. The standard library's setter cannot open a folder on Windows.
bool set_modified_time(const std::filesystem::path& path,
                       std::chrono::system_clock::time_point when);

}  // namespace yav::platform
