#include "platform/fd.h"

#include <io.h>

#include <algorithm>
#include <cerrno>

namespace yav::platform {

// On Windows a UniqueFd owns a C runtime descriptor; closing it closes the HANDLE behind it.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::_close(fd_);
  fd_ = fd;
}

// Descriptors of ours are in binary mode, so _write translates nothing.
std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return {errno, std::generic_category()};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace yav::platform
