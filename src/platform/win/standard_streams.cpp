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
}

}  // namespace yav::platform
