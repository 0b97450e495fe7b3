#include "platform/console_text.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/backend.h"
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

// The errno value for a Windows error of a write: a pipe whose reader has gone is EPIPE
// however the system put it.
int write_error_of(DWORD error) {
  if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
    return EPIPE;
  }
  return win::errno_of(error);
}

// The failure of a C runtime write or flush on `stream`: the runtime keeps the system's own
// error beside its errno, and only that tells a pipe without a reader from other failures.
tl::unexpected<OutputFailure> runtime_failure(std::FILE* stream) {
  const auto system_error = static_cast<DWORD>(_doserrno);
  return backend::output_failed(stream, write_error_of(system_error) == EPIPE ? EPIPE : errno);
}

void forget_runtime_error() {
  errno = 0;
  _doserrno = 0;
}

}  // namespace

tl::expected<void, OutputFailure> write_text(std::FILE* stream, std::string_view text) {
  HANDLE console = console_of(stream);
  if (console == nullptr) {
    forget_runtime_error();
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size()) return {};
    return runtime_failure(stream);
  }
  if (auto flushed = flush_text(stream); !flushed) return flushed;
  const std::wstring wide = win::console_text(text);
  std::size_t done = 0;
  while (done < wide.size()) {
    // Kept well below what one console write takes.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
    // A surrogate pair is never split between two writes.
    if (done + chunk < wide.size() && IS_HIGH_SURROGATE(wide[done + chunk - 1])) --chunk;
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr)) {
      return backend::output_failed(stream, write_error_of(::GetLastError()));
    }
    if (written == 0) return backend::output_failed(stream, EIO);
    done += written;
  }
  return {};
}

tl::expected<void, OutputFailure> flush_text(std::FILE* stream) {
  forget_runtime_error();
  if (std::fflush(stream) == 0) return {};
  return runtime_failure(stream);
}

}  // namespace yav::platform
