#include "platform/system.h"

#include <csignal>
#include <cstdlib>
#include <system_error>

namespace yav::platform {

std::filesystem::path self_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Once the file we were started from is replaced, the kernel appends " (deleted)"; the
  // path itself (now naming the replacement) is what callers want.
  static constexpr std::string_view deleted = " (deleted)";
  auto text = path.native();
  if (text.size() > deleted.size() && text.ends_with(deleted) &&
      !std::filesystem::exists(path, ec)) {
    text.resize(text.size() - deleted.size());
    return text;
  }
  return path;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace yav::platform
