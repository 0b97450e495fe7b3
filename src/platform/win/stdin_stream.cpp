#include "platform/stdin_stream.h"

#include <io.h>

#include "platform/win/win32.h"

namespace yav::platform {

StdinStream::StdinStream() : std::istream(nullptr) {
  rdbuf(&buffer_);
}

// Read from the handle itself, not through the C runtime, so no byte is translated: a "\r\n"
// that a hook sends stays as it came.
StdinStream::Buffer::int_type StdinStream::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return traits_type::eof();
  DWORD got = 0;
  // A pipe whose writer has closed it ends the stream (ERROR_BROKEN_PIPE), as any error does.
  if (!::ReadFile(input, data_.data(), static_cast<DWORD>(data_.size()), &got, nullptr) ||
      got == 0) {
    return traits_type::eof();
  }
  setg(data_.data(), data_.data(), data_.data() + got);
  return traits_type::to_int_type(*gptr());
}

bool typed_at_terminal(const std::istream& input) {
  if (dynamic_cast<const StdinStream*>(&input) == nullptr) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace yav::platform
