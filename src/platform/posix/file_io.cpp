/*
 * Wraps POSIX file calls for the platform layer: open with flags built from OpenOptions, plain and
 * positioned reads, full writes, sync, truncate, mode change, close and stat. The open, read,
 * pread and write calls are retried on EINTR. Failures become system-category error codes through
 * from_errno, except a refused symbolic link on open. Results from stat and fstat go through one
 * helper, so the descriptor and path forms of status_of fill FileStatus the same way.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/errno_code.h"

namespace yav::platform {
namespace {

// A mode that is neither regular, directory nor link leaves kind at FileStatus's default.
FileStatus status_from(const struct stat& st) {
  FileStatus status;
  if (S_ISREG(st.st_mode)) {
    status.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    status.kind = FileKind::Link;
  }
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.file_id = static_cast<std::uint64_t>(st.st_ino);
  // The mask keeps the permission bits plus setuid, setgid and sticky and drops the file type,
  // e.g. 0100755 becomes 0755.
  status.permissions = static_cast<unsigned>(st.st_mode & 07777);
  return status;
}

}  // namespace

tl::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path,
                                                  const OpenOptions& options) {
  const bool writes = options.write || options.append;
  int flags = O_CLOEXEC | O_NOCTTY;
  // Reading together with writing or appending gives O_RDWR; writing or appending alone gives
  // O_WRONLY; anything else, including neither flag set, opens read-only.
  flags |= options.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  if (options.append) flags |= O_APPEND;
  if (options.create) flags |= O_CREAT;
  // exclusive is honoured only together with create.
  if (options.create && options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // With O_NOFOLLOW a final symbolic link makes open fail with ELOOP, which is reported as
    // FileRefusal::SymbolicLink rather than a plain errno.
    if (errno == ELOOP && options.no_follow) {
      return tl::unexpected(make_error_code(FileRefusal::SymbolicLink));
    }
    return tl::unexpected(from_errno(errno));
  }
  return UniqueFd(fd);
}

tl::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    // A result of 0 means end of file, or that size was 0.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(from_errno(errno));
  }
}

tl::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, char* buffer,
                                                   std::size_t size) {
  for (;;) {
    // pread leaves the descriptor's file offset unchanged, so it can be used alongside read_some
    // on the same descriptor.
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(from_errno(errno));
  }
}

tl::expected<void, std::error_code> write_exactly(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(from_errno(errno));
    }
    // write may take only part of the data; the rest is written on the next pass until nothing is
    // left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, std::error_code> sync_file(int fd) {
  if (::fsync(fd) != 0) return tl::unexpected(from_errno(errno));
  return {};
}

tl::expected<void, std::error_code> truncate_file(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return tl::unexpected(from_errno(errno));
  return {};
}

// A failing fchmod is ignored; the caller learns nothing of it.
void set_file_mode(int fd, unsigned mode) {
  (void)::fchmod(fd, static_cast<mode_t>(mode));
}

tl::expected<void, std::error_code> close_file(UniqueFd fd) {
  // An empty UniqueFd closes as a success.
  if (!fd) return {};
  // No retry on EINTR: the descriptor is gone either way on Linux.
  if (::close(fd.release()) != 0) return tl::unexpected(from_errno(errno));
  return {};
}

tl::expected<FileStatus, std::error_code> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(from_errno(errno));
  return status_from(st);
}

tl::expected<FileStatus, std::error_code> status_of(const std::filesystem::path& path,
                                                    Links links) {
  struct stat st {};
  // Links::Refuse uses lstat so that a symbolic link describes itself; otherwise stat describes
  // its target.
  const int rc = links == Links::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) return tl::unexpected(from_errno(errno));
  return status_from(st);
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

void discard_standard_output() {
  // If /dev/null cannot be opened, stdout and stderr are left as they are.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  (void)::dup2(null, STDOUT_FILENO);
  (void)::dup2(null, STDERR_FILENO);
  ::close(null);
}

}  // namespace yav::platform
