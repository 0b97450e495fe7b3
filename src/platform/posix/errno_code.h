// An errno value as the error code the platform layer returns.
#pragma once

#include <system_error>

namespace yav::platform {

inline std::error_code from_errno(int err) {
  return {err, std::system_category()};
}

}  // namespace yav::platform
