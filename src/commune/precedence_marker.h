// The precedence marker: one line in a routed context file that records who wrote it and
// when, "<!-- qvl:source={} qvl:routed_at={} -->", standing in the file's marker slot (right
// after a short front matter, else line 1).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yav::commune {

/// The source and the time a marker names.
struct Marker {
  std::string source;
  std::string routed_at;
  bool operator==(const Marker&) const = default;
};

/// The marker line for `source` and `routed_at`, with its line feed.
std::string marker_line(std::string_view source, std::string_view routed_at);

/// `content` with the marker line of (`source`, `routed_at`) in its slot, replacing an old
/// marker line there. Nothing else changes; no line feed is added at the end.
std::string prepend_precedence_marker_at(std::string_view content, std::string_view source,
                                         std::string_view routed_at);

/// `prepend_precedence_marker_at` with the current UTC time ("%Y-%m-%dT%H:%M:%SZ").
std::string prepend_precedence_marker(std::string_view content, std::string_view source);

/// The marker in the slot of `content`, or none. A slot line that does not begin with
/// "<!-- qvl:source=" holds no marker.
std::optional<Marker> parse_precedence_marker(std::string_view content);

/// One marker line (without its line feed): "<!-- ", tokens split at white space, " -->";
/// "qvl:source=" and "qvl:routed_at=" tokens are read (the later one wins), others ignored.
/// None unless both keys were seen; nothing is trimmed first.
std::optional<Marker> parse_marker_line(std::string_view line);

}  // namespace yav::commune
