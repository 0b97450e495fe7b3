// The Psyche's answer out of a `claude -p` turn's standard output, and the REPLY and NOTIFY
// markers in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace yav::wrapper {

/// The most markers of one answer the wrapper delivers; the rest are dropped and counted.
inline constexpr std::size_t kMaxMarkersPerAnswer = 64;

/// The reply text of a turn, whichever of its three shapes the client printed: a whole
/// output that is one JSON object with a string `result` gives that string, untrimmed;
/// else, when lines parse as stream JSON, the text items of the assistant messages joined
/// by line feeds, else the last string `result`; else the output trimmed of Unicode white
/// space. A turn asks for plain text, but the JSON shapes are read wherever they occur, so
/// a marker's content never reaches a peer JSON-escaped. Never fails; may be empty.
std::string extract_claude_reply_text(std::string_view stdout_text);

/// One marker of a reply: what the wrapper does with its content.
struct Marker {
  std::string type;     ///< upper case: "REPLY", "NOTIFY", or any other word (logged only)
  std::string content;  ///< the text between the tags, trimmed of white space
  bool operator==(const Marker&) const = default;
};

/// The markers of a reply, in order: `[[TYPE]]` … `[[/TYPE]]`, TYPE one or more of A–Z and
/// `_`. A marker whose closing tag is missing, and text outside markers, are not markers.
/// Linear in the reply's length, however many tags it opens and never closes.
std::vector<Marker> parse_markers(std::string_view reply);

}  // namespace yav::wrapper
