// Small text helpers of the store: lines, Unicode-aware cuts and trims.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace yav::store {

/// The text up to its first line feed, without that line feed and without a carriage
/// return right before it.
std::string_view first_raw_line(std::string_view text);

/// `text` without trailing Unicode white space.
std::string_view trim_end_white_space(std::string_view text);

/// `text` (valid UTF-8 expected; invalid bytes are replaced) cut to `max_chars` Unicode
/// scalar values, with "…" appended when something was cut.
std::string cap_chars(std::string_view text, std::size_t max_chars);

/// `text` with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace yav::store
