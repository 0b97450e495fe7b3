/*
 * Reads a file's modification time, and its birth time where kept, through one statx call that
 * follows links.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace yav::platform {

namespace {

std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& t) {
  // Sums whole seconds and nanoseconds, then casts to system_clock's own tick.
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
  // statx may leave birth out of stx_mask although asked for; birth then stays empty.
  if ((sx.stx_mask & STATX_BTIME) != 0) times.birth = to_time_point(sx.stx_btime);
  return times;
}

}  // namespace yav::platform
