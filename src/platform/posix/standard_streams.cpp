#include "platform/standard_streams.h"

namespace yav::platform {

void use_binary_standard_streams() {}

}  // namespace yav::platform
