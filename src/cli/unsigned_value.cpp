/*
 * Gives the fixed text of each unsigned-number error and reads a decimal word digit by digit,
 * checking every digit before any arithmetic and stopping with TooLarge as soon as the next step
 * would pass `max`.
 */
#include "cli/unsigned_value.h"

namespace yav::cli {

std::string_view describe(UnsignedError error) {
  switch (error) {
    case UnsignedError::NotDecimal:
      return "expected decimal digits";
    case UnsignedError::TooLarge:
      return "number too large";
  }
  return {};
}

tl::expected<std::uint64_t, UnsignedError> parse_unsigned(std::string_view word,
                                                          std::uint64_t max) {
  if (word.empty()) return tl::unexpected(UnsignedError::NotDecimal);
  for (char c : word) {
    if (c < '0' || c > '9') return tl::unexpected(UnsignedError::NotDecimal);
  }
  std::uint64_t value = 0;
  for (char c : word) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check happens before the multiply, so the value never wraps: with max 255 and "256",
    // value is 25 at the last digit and (255 - 6) / 10 is 24, so 25 > 24 gives TooLarge, while
    // "255" gives (255 - 5) / 10 = 25, which passes and yields 255.
    if (value > (max - digit) / 10) return tl::unexpected(UnsignedError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace yav::cli
