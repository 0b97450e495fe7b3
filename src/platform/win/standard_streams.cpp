#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

namespace yav::platform {

void use_binary_standard_streams() {
  for (std::FILE* stream : {stdin, stdout, stderr}) {
    const int fd = ::_fileno(stream);
    if (fd >= 0) ::_setmode(fd, _O_BINARY);
  }
  // Standard error unbuffered, as C has it and as on Linux: the C runtime buffers it whole
  // when it is a pipe, so a long-running listener's warnings reached the reader only at its
  // end, or never when it was killed.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void hold_missing_standard_streams() {}

}  // namespace yav::platform
