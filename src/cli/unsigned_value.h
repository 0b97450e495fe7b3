// Unsigned command-line numbers: plain decimal digits only, so "-1" never wraps and "0x10"
// or "010" are never read as hex or octal.
#pragma once

#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::cli {

/// Why a word is not an unsigned number.
enum class UnsignedError {
  NotDecimal,  ///< empty, or holds anything but the digits 0-9
  TooLarge,    ///< above the largest value of its kind
};

/// The fixed display text of `error`.
std::string_view describe(UnsignedError error);

/// The value of `word` when it is one or more decimal digits no greater than `max`.
tl::expected<std::uint64_t, UnsignedError> parse_unsigned(std::string_view word, std::uint64_t max);

}  // namespace yav::cli
