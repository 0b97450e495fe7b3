/*
 * Draws 64 random bits from the kernel without waiting; none if the pool is not ready or the read
 * falls short.
 */
#include "platform/random.h"

#include <sys/random.h>

namespace yav::platform {

std::optional<std::uint64_t> random_u64() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace yav::platform
