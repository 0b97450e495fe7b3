// Who sent a message and the first line of what it says, as yav names a message to the
// person or session it concerns (a message its Psyche could not answer).
#pragma once

#include <string>
#include <string_view>

namespace yav::base {

/// The gist of a message.
struct MessageGist {
  /// The envelope's `from`; empty when it names none.
  std::string sender;
  /// The first line of the decoded body that is not blank, without colour codes, control
  /// characters but tab (`strip_controls`) or format characters and line separators
  /// (`drop_format_characters`), trimmed and cut to 80 characters ("…" marks a cut);
  /// "(empty)" when there is none.
  std::string first_line;
  bool operator==(const MessageGist&) const = default;
};

/// The gist of `line`, an EVENT line as a listener prints it, or plain text.
MessageGist message_gist(std::string_view line);

/// `text` as yav quotes another's words inside a line of its own: without colour codes,
/// control characters but tab, format characters and line separators.
std::string shown_text(std::string_view text);

}  // namespace yav::base
