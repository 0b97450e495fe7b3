// The escapes of EVENT lines: attribute values and bodies. The listener prints EVENT lines;
// every writer of an envelope or of EVENT attributes escapes with these.
#pragma once

#include <string>
#include <string_view>

namespace yav::base {

/// Escapes `&`, `<`, `>` and `"` (ampersand first) for an attribute value.
std::string event_attr_escape(std::string_view text);

/// `event_attr_escape`, then every line feed becomes `<br>` (last, so `<br>` stays raw).
std::string event_body_escape(std::string_view text);

/// Decodes a body once: `<br>`, `&lt;`, `&gt;`, `&quot;`, then `&amp;` (ampersand last).
std::string event_body_unescape(std::string_view text);

}  // namespace yav::base
