/*
 * Multiplies program time limits by a factor read from the environment at each call, so a changed
 * value applies from the next call on.
 */
#include "base/program_limit.h"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/system.h"

namespace yav::base {
namespace {

constexpr std::uint64_t kMostFactor = 1000;

std::uint64_t factor() {
  const std::optional<std::string> text = platform::get_env_nonempty(kProgramLimitFactorEnv);
  // More than four digits cannot be 1 to 1000; "0" or "1500" count as 1.
  if (!text || text->size() > 4) return 1;
  std::uint64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return 1;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value >= 1 && value <= kMostFactor ? value : 1;
}

}  // namespace

std::chrono::milliseconds program_limit(std::chrono::milliseconds limit) {
  return limit * static_cast<std::chrono::milliseconds::rep>(factor());
}

}  // namespace yav::base
