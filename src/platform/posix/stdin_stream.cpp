#include "platform/stdin_stream.h"

#include <unistd.h>

#include <cerrno>

namespace yav::platform {

StdinStream::StdinStream() : std::istream(nullptr) {
  rdbuf(&buffer_);
}

StdinStream::Buffer::int_type StdinStream::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, data_.data(), data_.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return traits_type::eof();
  setg(data_.data(), data_.data(), data_.data() + got);
  return traits_type::to_int_type(*gptr());
}

std::ptrdiff_t read_stdin(char* into, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, into, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool typed_at_terminal(const std::istream& input) {
  return dynamic_cast<const StdinStream*>(&input) != nullptr && ::isatty(STDIN_FILENO) == 1;
}

}  // namespace yav::platform
