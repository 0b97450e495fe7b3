/*
 * Writes and reads the one-line precedence marker of a context file. Writing finds the marker
 * slot, keeps everything before it, puts the new marker line there and drops an old marker line it
 * finds in that place. Reading takes the slot line up to its line feed and splits its inner text
 * at Unicode white space, decoding UTF-8 by hand so that a malformed byte stays inside a token
 * instead of splitting one.
 */
#include "commune/precedence_marker.h"

#include <fmt/format.h>

#include <vector>

#include "base/time_text.h"
#include "base/utf8.h"
#include "home/marker_strip.h"

namespace yav::commune {
namespace {

// The text with the line that begins at `at` (its line feed too) removed.
std::string without_line_at(std::string_view text, std::size_t at) {
  // Everything before `at` is kept; when the line has no line feed, nothing after `at` is kept.
  std::string out(text.substr(0, at));
  std::size_t eol = text.find('\n', at);
  if (eol != std::string_view::npos) out.append(text.substr(eol + 1));
  return out;
}

// The width in bytes of a white-space character at `at`, or 0 when none stands there.
std::size_t white_space_width(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  unsigned char c = byte(0);
  if (c < 0x80) return base::is_white_space(c) ? 1 : 0;
  // The lead byte sets the width: for the bytes C2 A0, width is 2, the lead gives 0xC2 & 0x1F =
  // 0x02 and the next byte adds 0xA0 & 0x3F, so the code point is 0xA0, which counts as white
  // space.
  std::size_t width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A lone continuation byte or a sequence cut short by the end of the text is not white space.
  if (width == 1 || at + width > text.size()) return 0;
  char32_t cp = c & (0x7F >> width);
  for (std::size_t k = 1; k < width; ++k) {
    // A byte that is not a continuation byte ends the check, so malformed sequences count as token
    // bytes.
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  return base::is_white_space(cp) ? width : 0;
}

// Splits at runs of Unicode white space; invalid bytes belong to tokens.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // Steps over a whole white-space character at once but over a token one byte at a time.
    if (std::size_t width = white_space_width(text, i)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += width;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

}  // namespace

std::string marker_line(std::string_view source, std::string_view routed_at) {
  return fmt::format("<!-- qvl:source={} qvl:routed_at={} -->\n", source, routed_at);
}

std::string prepend_precedence_marker_at(std::string_view content, std::string_view source,
                                         std::string_view routed_at) {
  // A front matter before the slot is copied unchanged; only the text from the slot on is touched.
  std::size_t slot = home::routing_marker_slot(content);
  std::string_view head = content.substr(0, slot);
  std::string_view rest = content.substr(slot);
  std::string out(head);
  out += marker_line(source, routed_at);
  if (rest.starts_with(home::kRoutingMarkerPrefix)) {
    // An old marker line is replaced rather than stacked; if it was the last line with no line
    // feed, the new marker line with its line feed ends the text.
    out += without_line_at(rest, 0);
  } else {
    out += rest;
  }
  return out;
}

std::string prepend_precedence_marker(std::string_view content, std::string_view source) {
  // The time is taken once here, so the whole marker names one moment.
  return prepend_precedence_marker_at(content, source, base::now_iso_utc());
}

std::optional<Marker> parse_precedence_marker(std::string_view content) {
  // Only the slot is searched; a marker-like line anywhere else in the content is ignored.
  std::string_view candidate = content.substr(home::routing_marker_slot(content));
  if (!candidate.starts_with(home::kRoutingMarkerPrefix)) return std::nullopt;
  // Without a line feed after it, the slot line runs to the end of the content.
  return parse_marker_line(candidate.substr(0, candidate.find('\n')));
}

std::optional<Marker> parse_marker_line(std::string_view line) {
  // 5 and 4 bytes of delimiters need at least 9 bytes, so the two never overlap: "<!-- a -->"
  // leaves the inner text "a".
  if (line.size() < 9 || !line.starts_with("<!-- ") || !line.ends_with(" -->")) {
    return std::nullopt;
  }
  std::optional<std::string> source, routed_at;
  for (std::string_view token : split_white_space(line.substr(5, line.size() - 9))) {
    if (token.starts_with("qvl:source=")) {
      // 11 and 14 below are the lengths of the two key prefixes, so each value is the rest of its
      // token.
      source = std::string(token.substr(11));
    } else if (token.starts_with("qvl:routed_at=")) {
      routed_at = std::string(token.substr(14));
    }
  }
  if (!source || !routed_at) return std::nullopt;
  return Marker{std::move(*source), std::move(*routed_at)};
}

}  // namespace yav::commune
