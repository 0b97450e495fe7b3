#include <time.h>

#include "platform/backend.h"

namespace yav::platform::backend {

std::int64_t machine_clock_ms() {
  // Counts from the machine's start, the same for every process.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace yav::platform::backend
