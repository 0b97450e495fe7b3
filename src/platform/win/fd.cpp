#include "platform/fd.h"

#include <io.h>

namespace yav::platform {

// On Windows a UniqueFd owns a C runtime descriptor; closing it closes the HANDLE behind it.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::_close(fd_);
  fd_ = fd;
}

}  // namespace yav::platform
