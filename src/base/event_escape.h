// The escapes of EVENT lines: attribute values and bodies. The listener prints EVENT lines;
// every writer of an envelope or of EVENT attributes escapes with these.
#pragma once

#include <string>
#include <string_view>

namespace yav::base {

/// What a line end in a body becomes.
inline constexpr std::string_view kLineBreak = "<br>";
/// What a carriage return that no line feed follows becomes in a body: it ends no line.
inline constexpr std::string_view kLoneCarriageReturn = "&#13;";

/// Escapes `&`, `<`, `>` and `"` (ampersand first) for an attribute value.
std::string event_attr_escape(std::string_view text);

/// `event_attr_escape`, then `event_line_ends` (last, so `<br>` stays raw). No line feed
/// and no carriage return is left.
std::string event_body_escape(std::string_view text);

/// Every line end becomes `<br>`: a line feed, or a carriage return and the line feed after
/// it (one line end); a carriage return alone becomes `&#13;`. Nothing else changes.
std::string event_line_ends(std::string_view text);

/// Decodes a body once: `<br>` (to a line feed), `&#13;` (to a carriage return), `&lt;`,
/// `&gt;`, `&quot;`, then `&amp;` (ampersand last).
std::string event_body_unescape(std::string_view text);

}  // namespace yav::base
