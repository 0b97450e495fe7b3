#include <windows.h>

#include "platform/backend.h"

namespace yav::platform::backend {

std::int64_t machine_clock_ms() {
  // Counts from the machine's start, the same for every process.
  return static_cast<std::int64_t>(::GetTickCount64());
}

}  // namespace yav::platform::backend
