#include "platform/system.h"

// What both systems share; reading the environment is the backend's.
namespace yav::platform {

std::optional<std::string> get_env_nonempty(const std::string& name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace yav::platform
