// The quoted form of a text in diagnostic lines: the text between double quotes, with
// quotes, backslashes and control characters escaped so that the line stays one line.
#pragma once

#include <string>
#include <string_view>

namespace yav::base {

/// `text` in double quotes; `"` and `\` get a backslash, line feed, carriage return and tab
/// become `\n`, `\r`, `\t`, other control characters `\u{hex}`.
std::string debug_quoted(std::string_view text);

}  // namespace yav::base
