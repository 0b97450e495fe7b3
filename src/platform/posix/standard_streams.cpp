#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace yav::platform {

void use_binary_standard_streams() {}

void hold_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The null device opened the other way round: a write to output, or a read of input,
    // fails with EBADF as it did on the closed descriptor. Not close-on-exec, so a child
    // started with our streams finds the same.
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    // The lowest free number, which is this one, those below being open by now.
    if (held >= 0 && held != fd) {
      (void)::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace yav::platform
