/*
 * Reads standard input, retrying any read a signal interrupts, and tells whether that input is a
 * terminal.
 */
#include "platform/stdin_stream.h"

#include <unistd.h>

#include <cerrno>

namespace yav::platform {

std::ptrdiff_t read_stdin(char* into, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, into, size);
  } while (got < 0 && errno == EINTR);
  // -1 only for a failure other than EINTR.
  return got;
}

std::string_view end_of_input_keys() {
  return "Ctrl-D";
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

}  // namespace yav::platform
