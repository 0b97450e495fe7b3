// Readers of what the Psyche's inner poll prints: the sign-off request, the file-drop
// announcement and the attributes of an envelope's opening tag. They match real framing
// only: bodies travel entity-escaped, so a raw `<EVENT type="…"` occurs only where an
// envelope really begins.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::wrapper {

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

/// True when the ASCII-lowered message contains `<event type="init_signoff"` anywhere.
bool is_init_signoff_envelope(std::string_view msg);

/// A drop file announced by a `file_drop` event.
struct FileDrop {
  std::string kind;  ///< "commune" or "signoff"
  std::string path;  ///< absolute, forward slashes, inside a `.claude` folder
  bool operator==(const FileDrop&) const = default;
};

/// The kind and path of the first `<EVENT type="file_drop"` … `</EVENT>` in `msg` (tags
/// matched without regard to ASCII case): the kind must be exactly "commune" or "signoff",
/// the path must end with "-<kind>.md" and contain "/.claude/". None otherwise.
std::optional<FileDrop> parse_file_drop_event(std::string_view msg);

/// The value of the first attribute named `key` of the opening tag `header` (`<EVENT`
/// and its `name="value"` pairs, read pair by pair), decoded (&lt; &gt; &quot;, then &amp;
/// last); none when missing, unterminated or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

/// The attributes of an opening tag (`<EVENT` up to, not including, its `>`): name to
/// decoded value (&lt; &gt; &quot; &apos;, then &amp; last); a repeated name keeps its last
/// value. Reading stops at the first malformed attribute, keeping those before it.
std::map<std::string, std::string> parse_event_attrs(std::string_view opening_tag);

}  // namespace yav::wrapper
