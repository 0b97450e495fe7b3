/*
 * Gives no null device path here; callers always get an empty optional.
 */
#include "platform/null_device.h"

namespace yav::platform {

std::optional<std::string> null_device_path() {
  return std::nullopt;
}

}  // namespace yav::platform
