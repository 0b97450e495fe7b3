#include "platform/fd.h"

#include <unistd.h>

namespace yav::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux releases the descriptor even when close() reports EINTR, so it is never retried.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace yav::platform
