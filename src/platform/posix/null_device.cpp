/*
 * The null device on this platform is always /dev/null.
 */
#include "platform/null_device.h"

namespace yav::platform {

std::optional<std::string> null_device_path() {
  return "/dev/null";
}

}  // namespace yav::platform
