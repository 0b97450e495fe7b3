#include "platform/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace yav::platform {
namespace {

std::error_code from_errno(int err) {
  return {err, std::system_category()};
}

}  // namespace

tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                   std::string_view contents) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(from_errno(errno));
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return tl::unexpected(from_errno(err));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return tl::unexpected(from_errno(errno));
  return {};
}

tl::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(from_errno(errno));
  return {};
}

}  // namespace yav::platform
