// UTF-8: strict validation, lossy decoding and trimming by Unicode White_Space.
#pragma once

#include <string>
#include <string_view>

namespace yav::base {

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// `text` with each maximal invalid subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view text);

/// True for the characters of the Unicode White_Space property.
bool is_white_space(char32_t c);

/// `text` without leading and trailing White_Space characters. Invalid bytes are never
/// white space, so they stop the trim.
std::string_view trim_white_space(std::string_view text);

/// `text` without trailing White_Space characters.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace yav::base
