#include "platform/system.h"

#include <csignal>
#include <cstdlib>
#include <system_error>

namespace yav::platform {

std::filesystem::path self_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Once the file we run from is deleted or replaced, the kernel appends " (deleted)"; that is
  // left as it is, so that a comparison with an installed path sees the change.
  return ec ? std::filesystem::path() : path;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace yav::platform
