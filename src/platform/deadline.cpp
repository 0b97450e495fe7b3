/*
 * Turns an optional steady-clock deadline into a poll() wait or a yes/no, reading the clock afresh
 * at each call.
 */
#include "platform/deadline.h"

#include <climits>

namespace yav::platform {

int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // With 1.2 ms left this gives 2, never 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool deadline_passed(std::optional<std::chrono::steady_clock::time_point> deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace yav::platform
