#include "platform/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/errno_code.h"

namespace yav::platform {
namespace {

// O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused after the open.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int open_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
  int raw = -1;
  do {
    raw = ::openat(dir, name, flags, mode);
  } while (raw < 0 && errno == EINTR);
  return raw;
}

// The descriptor `raw` has just been opened for reading (or failed to be): kept only when it
// is a regular file, whose size goes to `size`.
tl::expected<UniqueFd, std::error_code> keep_if_regular(int raw, bool links_refused,
                                                        std::uintmax_t& size) {
  if (raw < 0) {
    if (errno == ELOOP && links_refused) {
      return tl::unexpected(make_error_code(FileRefusal::SymbolicLink));
    }
    return tl::unexpected(from_errno(errno));
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(from_errno(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(make_error_code(FileRefusal::NotRegular));
  size = static_cast<std::uintmax_t>(st.st_size);
  return fd;
}

tl::expected<std::string, std::error_code> read_opened(int raw, bool links_refused,
                                                       std::size_t limit) {
  std::uintmax_t size = 0;
  auto fd = keep_if_regular(raw, links_refused, size);
  if (!fd) return tl::unexpected(fd.error());
  if (size > limit) return tl::unexpected(make_error_code(FileRefusal::TooLarge));
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(from_errno(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return tl::unexpected(make_error_code(FileRefusal::TooLarge));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

int read_flags(Links links) {
  return kReadFlags | (links == Links::Refuse ? O_NOFOLLOW : 0);
}

}  // namespace

tl::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                             std::size_t limit, Links links) {
  return read_opened(open_retrying(AT_FDCWD, path.c_str(), read_flags(links)),
                     links == Links::Refuse, limit);
}

tl::expected<std::string, std::error_code> read_regular_file_at(const DirectoryHandle& dir,
                                                                const char* name,
                                                                std::size_t limit) {
  return read_opened(open_retrying(dir.descriptor(), name, kReadFlags | O_NOFOLLOW), true, limit);
}

DirectoryHandle open_directory_no_follow(const std::filesystem::path& path) {
  return DirectoryHandle(UniqueFd(
      open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

DirectoryHandle open_directory_no_follow_at(const DirectoryHandle& dir, const char* name) {
  return DirectoryHandle(UniqueFd(
      open_retrying(dir.descriptor(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

bool touch_no_follow(const DirectoryHandle& dir, const char* name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NONBLOCK: a named pipe planted here must not make the open wait for a reader.
    int raw = ::openat(dir.descriptor(), name,
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (raw >= 0) {
      UniqueFd fd(raw);
      struct stat st {};
      return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (errno != ELOOP) return false;
    // A link in our own directory: remove the link itself and create the file.
    if (::unlinkat(dir.descriptor(), name, 0) != 0 && errno != ENOENT) return false;
  }
  return false;
}

tl::expected<UniqueFd, std::error_code> create_new_file_at(const DirectoryHandle& dir,
                                                           const char* name) {
  int raw = open_retrying(dir.descriptor(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0) return tl::unexpected(from_errno(errno));
  return UniqueFd(raw);
}

std::error_code remove_file_at(const DirectoryHandle& dir, const char* name) {
  if (::unlinkat(dir.descriptor(), name, 0) != 0) return from_errno(errno);
  return {};
}

std::error_code rename_no_replace_at(const DirectoryHandle& dir, const char* from, const char* to) {
  if (::renameat2(dir.descriptor(), from, dir.descriptor(), to, RENAME_NOREPLACE) != 0) {
    return from_errno(errno);
  }
  return {};
}

bool is_symlink_quietly(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

tl::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                          Links links) {
  std::uintmax_t size = 0;
  auto fd = keep_if_regular(open_retrying(AT_FDCWD, path.c_str(), read_flags(links)),
                            links == Links::Refuse, size);
  // Reads of a regular file never wait; later reads see the usual blocking descriptor.
  if (fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

tl::expected<UniqueFd, std::error_code> create_fresh_file(const std::filesystem::path& path,
                                                          unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    int raw = -1;
    do {
      raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode));
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) return UniqueFd(raw);
    if (errno != EEXIST || attempt == 1) return tl::unexpected(from_errno(errno));
    // unlink removes a link itself, never its target; a directory of that name stays.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(from_errno(errno));
  }
}

tl::expected<bool, std::error_code> create_private_directory(const std::filesystem::path& path) {
  // The mode is given to mkdir itself, so the folder is never open to others, not even for
  // a moment.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return tl::unexpected(from_errno(errno));
}

tl::expected<bool, std::error_code> create_private_file(const std::filesystem::path& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw >= 0) {
    UniqueFd fd(raw);
    return true;
  }
  if (errno == EEXIST) return false;
  return tl::unexpected(from_errno(errno));
}

}  // namespace yav::platform
