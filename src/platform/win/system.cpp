#include "platform/system.h"

#include <vector>

#include "platform/win/win32.h"

namespace yav::platform {

std::filesystem::path self_executable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A full buffer means the name may have been cut: try again with a larger one.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = win::widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "unset" and "set to the empty text"; only the error tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails with an error.
void ignore_sigpipe() {}

}  // namespace yav::platform
