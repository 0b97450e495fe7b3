// Turning deadlines into poll() time-outs.
#pragma once

#include <chrono>
#include <optional>

namespace yav::platform {

/// The poll() time-out until `deadline`: -1 without one, 0 once it has passed, otherwise the
/// remaining milliseconds rounded up (so a wait never wakes just before its deadline) and
/// capped at INT_MAX.
int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline);

/// True when `deadline` exists and has passed.
bool deadline_passed(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace yav::platform
