// Reading an EVENT envelope: its opening tag's attributes and its still-escaped body. They
// match real framing only: bodies travel entity-escaped, so a raw `<EVENT type="…"` occurs
// only where an envelope really begins.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::base {

/// An envelope taken apart: the opening tag (from `<EVENT` up to, not including, its first
/// `>`) and the still-encoded body (up to the last `</EVENT>`).
struct EnvelopeParts {
  std::string_view opening_tag;
  std::string_view body;
};

/// Why a text is not an envelope that can be taken apart.
enum class EnvelopeFlaw {
  NotEnvelope,            ///< does not start with `<EVENT` after leading white space
  NoOpenerEnd,            ///< no `>`
  NoCloser,               ///< no `</EVENT>`
  CloserBeforeOpenerEnd,  ///< the last `</EVENT>` starts before the opening tag ends
};

/// `text` taken apart as one envelope (leading white space skipped; text after the last
/// `</EVENT>` ignored). The views point into `text`.
tl::expected<EnvelopeParts, EnvelopeFlaw> split_envelope(std::string_view text);

/// The value of the first attribute named `key` of the opening tag `header` (`<EVENT`
/// and its `name="value"` pairs, read pair by pair), decoded (&lt; &gt; &quot;, then &amp;
/// last); none when missing, unterminated or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

/// The attributes of an opening tag (`<EVENT` up to, not including, its `>`): name to
/// decoded value (&lt; &gt; &quot; &apos;, then &amp; last); a repeated name keeps its last
/// value. Reading stops at the first malformed attribute, keeping those before it.
std::map<std::string, std::string> parse_event_attrs(std::string_view opening_tag);

}  // namespace yav::base
