// Small text helpers of the store: lines, Unicode-aware cuts and trims.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"

namespace yav::store {

using base::replace_all;
using base::trim_end_white_space;

/// The text up to its first line feed, without that line feed and without a carriage
/// return right before it.
std::string_view first_raw_line(std::string_view text);

/// `text` (valid UTF-8 expected; invalid bytes are replaced) cut to `max_chars` Unicode
/// scalar values, with "…" appended when something was cut.
std::string cap_chars(std::string_view text, std::size_t max_chars);

}  // namespace yav::store
