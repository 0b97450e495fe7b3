#include "platform/random.h"

// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "platform/win/win32.h"

namespace yav::platform {

std::optional<std::uint64_t> random_u64() {
  std::uint64_t value = 0;
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return std::nullopt;
  }
  return value;
}

}  // namespace yav::platform
