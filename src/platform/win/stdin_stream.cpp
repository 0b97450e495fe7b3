#include "platform/stdin_stream.h"

#include <cstddef>

#include "platform/win/win32.h"

namespace yav::platform {

// Read from the handle itself, not through the C runtime, so no byte is translated: a "\r\n"
// that a hook sends stays as it came.
std::ptrdiff_t read_stdin(char* into, std::size_t size) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!::ReadFile(input, into, chunk, &got, nullptr)) {
    // The writer of a pipe closed it: the end of the input.
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::string_view end_of_input_keys() {
  return "Ctrl-Z then Enter";
}

bool stdin_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace yav::platform
