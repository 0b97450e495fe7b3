#include "platform/console_text.h"

#include <io.h>

#include <algorithm>
#include <string>

#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// The console behind `stream`, none when it is a file, a pipe or the null device.
HANDLE console_of(std::FILE* stream) {
  const int fd = ::_fileno(stream);
  if (fd < 0) return nullptr;
  HANDLE handle = win::handle_of(fd);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return nullptr;
  return handle;
}

}  // namespace

bool write_text(std::FILE* stream, std::string_view text) {
  HANDLE console = console_of(stream);
  if (console == nullptr) return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  std::fflush(stream);
  const std::wstring wide = win::console_text(text);
  std::size_t done = 0;
  while (done < wide.size()) {
    // Kept well below what one console write takes.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
    // A surrogate pair is never split between two writes.
    if (done + chunk < wide.size() && IS_HIGH_SURROGATE(wide[done + chunk - 1])) --chunk;
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace yav::platform
