/*
 * Creates a new file with given contents, optionally fsyncing it, makes a directory's entries
 * durable, and renames one path over another. Each error keeps the errno of the call that failed.
 */
#include "platform/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/errno_code.h"

namespace yav::platform {
namespace {}  // namespace

tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                   std::string_view contents, bool durable) {
  int fd = -1;
  do {
    // O_EXCL makes open fail with EEXIST when the path exists, so an existing file is never
    // overwritten; 0666 is reduced by the umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(from_errno(errno));
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(from_errno(err));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (durable && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(from_errno(err));
  }
  // A failing close is reported too, since it can carry a delayed write error.
  if (::close(fd) != 0) return tl::unexpected(from_errno(errno));
  return {};
}

tl::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  int fd;
  do {
    // An empty path means the current directory.
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(from_errno(errno));
  // The fsync error is taken before close so that close cannot overwrite errno.
  const int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return tl::unexpected(from_errno(err));
  return {};
}

tl::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  // rename replaces an existing `to` in one step within one filesystem, and fails across
  // filesystems.
  if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(from_errno(errno));
  return {};
}

}  // namespace yav::platform
