// Readers of what the Psyche's inner poll prints: the sign-off request and the file-drop
// announcement (an envelope's parts and attributes are read by `base/event_envelope.h`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/event_envelope.h"

namespace yav::wrapper {

using base::EnvelopeFlaw;
using base::EnvelopeParts;
using base::extract_attr_value;
using base::parse_event_attrs;
using base::split_envelope;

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

}  // namespace yav::wrapper
