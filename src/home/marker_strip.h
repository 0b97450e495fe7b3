// Removal of the routing marker line from a stored context body.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/atomic_write.h"

namespace yav::home {

/// The first 16 characters of a routing marker line; nothing after them is examined.
inline constexpr std::string_view kRoutingMarkerPrefix = "<!-- qvl:source=";

/// The most lines a front matter at the head of a context file may hold.
inline constexpr std::size_t kMaxFrontMatterLines = 10;

/// The offset right after the closing fence of a front matter that opens `text`: "---\n",
/// at most 10 lines, then the first "\n---\n". None when the text has no such front matter.
std::optional<std::size_t> front_matter_end(std::string_view text);

/// Where the routing marker line of `text` stands: right after its front matter, or at 0.
std::size_t routing_marker_slot(std::string_view text);

/// Returns `text` with at most one routing marker line removed: the one right after a short
/// front matter (at most 10 lines between "---\n" fences), or else the one at the very start.
std::string strip_routing_marker(std::string_view text);

/// Reads a context file (UTF-8) and returns its text without the routing marker line. A read
/// failure comes back unchanged, so a missing file keeps its not-found code (no context is
/// stored yet); invalid UTF-8 is std::errc::illegal_byte_sequence; a symbolic link is refused.
/// The file is never written.
tl::expected<std::string, yav::base::IoError> read_context_body_stripped(
    const std::filesystem::path& path);

}  // namespace yav::home
