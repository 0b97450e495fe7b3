// Random bits from the system.
#pragma once

#include <cstdint>
#include <optional>

namespace yav::platform {

/// 64 random bits from the system's generator, without waiting for it; none when it has
/// none to give yet (early in a boot).
std::optional<std::uint64_t> random_u64();

}  // namespace yav::platform
