// Plain text edits shared by several subsystems.
#pragma once

#include <string>
#include <string_view>

namespace yav::base {

/// `text` with every non-overlapping occurrence of `from` replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

/// `text` with the ASCII capitals A-Z lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace yav::base
