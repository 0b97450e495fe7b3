#include "platform/stdin_stream.h"

// The stream over standard input, on both systems; the raw reads are the backend's.
namespace yav::platform {

StdinStream::StdinStream() : std::istream(nullptr) {
  rdbuf(&buffer_);
}

StdinStream::Buffer::int_type StdinStream::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // A read error ends the stream as the input's end does.
  const std::ptrdiff_t got = read_stdin(data_.data(), data_.size());
  if (got <= 0) return traits_type::eof();
  setg(data_.data(), data_.data(), data_.data() + got);
  return traits_type::to_int_type(*gptr());
}

bool typed_at_terminal(const std::istream& input) {
  return dynamic_cast<const StdinStream*>(&input) != nullptr && stdin_is_terminal();
}

}  // namespace yav::platform
