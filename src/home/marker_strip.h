// Removal of the routing marker line from a stored context body.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/atomic_write.h"

namespace yav::home {

/// The first 16 characters of a routing marker line; nothing after them is examined.
inline constexpr std::string_view kRoutingMarkerPrefix = "<!-- qvl:source=";

/// Returns `text` with at most one routing marker line removed: the one right after a short
/// front matter (at most 10 lines between "---\n" fences), or else the one at the very start.
std::string strip_routing_marker(std::string_view text);

/// Reads a context file (UTF-8) and returns its text without the routing marker line. A read
/// failure comes back unchanged, so a missing file keeps its not-found code (no context is
/// stored yet); invalid UTF-8 is std::errc::illegal_byte_sequence. The file is never written.
tl::expected<std::string, yav::base::IoError> read_context_body_stripped(
    const std::filesystem::path& path);

}  // namespace yav::home
