#include "platform/environment.h"

#include "platform/win/win32.h"

namespace yav::platform {

// The process's environment block is what get_env reads and what children inherit. (The C
// runtime keeps a copy of its own for getenv, which these calls do not update.) It holds
// UTF-16: a name or value that is not UTF-8 has no form there and is refused.
bool set_env(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return false;
  }
  bool lossy = false;
  const std::wstring wide_name = win::widen(name, &lossy);
  const std::wstring wide_value = win::widen(value, &lossy);
  if (lossy) return false;
  return ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()) != 0;
}

bool unset_env(const std::string& name) {
  if (::SetEnvironmentVariableW(win::widen(name).c_str(), nullptr)) return true;
  return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace yav::platform
