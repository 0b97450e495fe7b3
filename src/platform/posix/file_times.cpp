/*
 * Reads a path's modification time and, where the filesystem reports it, its birth time through
 * statx, and sets the modification time alone with utimensat. Both follow symbolic links, and time
 * points are converted to and from seconds and nanoseconds since the epoch.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace yav::platform {

namespace {

std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

std::optional<FileTimes> file_times(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return std::nullopt;
  }
  FileTimes times;
  times.modified = to_time_point(sx.stx_mtime);
  // statx may leave STATX_BTIME out of the returned mask when the filesystem keeps no birth time;
  // birth is then left unset.
  if ((sx.stx_mask & STATX_BTIME) != 0) times.birth = to_time_point(sx.stx_btime);
  return times;
}

bool set_modified_time(const std::filesystem::path& path,
                       std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // floor rather than truncation keeps the nanoseconds non-negative for times before the epoch,
  // e.g. -1.5 s gives tv_sec -2 and tv_nsec 500000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  struct timespec times[2]{};
  // UTIME_OMIT leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace yav::platform
