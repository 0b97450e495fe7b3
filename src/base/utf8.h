// UTF-8: strict validation, lossy decoding, trimming by Unicode White_Space and the
// characters that do not show.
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

/// True for Unicode's format characters (general category Cf: the soft hyphen, the bidi
/// marks, embeddings, overrides and isolates, the zero-width characters, the word joiner and
/// the invisible operators, the byte-order mark, the interlinear annotation marks, the tags,
/// and the rest of Cf) and for the line and paragraph separators U+2028 and U+2029: none of
/// them shows, yet each changes how the text around it reads or where a reader ends a line.
bool is_format_character(char32_t c);

/// `text` without the characters of `is_format_character`. Bytes that are not valid UTF-8
/// stay as they are.
std::string drop_format_characters(std::string_view text);

/// `text` without leading and trailing White_Space characters. Invalid bytes are never
/// white space, so they stop the trim.
std::string_view trim_white_space(std::string_view text);

/// `text` without trailing White_Space characters.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace yav::base
