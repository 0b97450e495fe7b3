// The Psyche's answer out of a `claude -p` turn's standard output, and the REPLY and NOTIFY
// markers in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yav::wrapper {

/// What a turn asked the client to print.
enum class OutputForm {
  Text,  ///< no --output-format: the reply is the text itself
  Json,  ///< --output-format json or stream-json
};

/// The reply text of a turn. Text: the output trimmed of Unicode white space, whatever it
/// looks like (a plain reply that happens to be a JSON object is still the reply). Json: a
/// whole-output object's string `result`, untrimmed; else, for stream-JSON lines, the text
/// items of the assistant messages joined by line feeds, else the last string `result`;
/// else the trimmed output. Never fails; may be empty.
std::string extract_claude_reply_text(std::string_view stdout_text, OutputForm form);

/// One marker of a reply: what the wrapper does with its content.
struct Marker {
  std::string type;     ///< upper case: "REPLY", "NOTIFY", or any other word (logged only)
  std::string content;  ///< the text between the tags, trimmed of white space
  bool operator==(const Marker&) const = default;
};

/// The markers of a reply, in order: `[[TYPE]]` … `[[/TYPE]]`, TYPE one or more of A–Z and
/// `_`. A marker whose closing tag is missing, and text outside markers, are not markers.
std::vector<Marker> parse_markers(std::string_view reply);

}  // namespace yav::wrapper
