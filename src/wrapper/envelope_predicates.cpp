/*
 * Recognises two envelopes in inner-poll output by searching an ASCII-lowered copy of the message.
 * It reads the kind and path of a file-drop event from that event's opening tag only, and refuses
 * any kind, suffix or folder outside the shape the header states.
 */
#include "wrapper/envelope_predicates.h"

#include "base/text.h"

namespace yav::wrapper {

bool is_init_signoff_envelope(std::string_view msg) {
  return base::ascii_lower(msg).find("<event type=\"init_signoff\"") != std::string::npos;
}

std::optional<FileDrop> parse_file_drop_event(std::string_view msg) {
  const std::string lower = base::ascii_lower(msg);
  std::size_t open = lower.find("<event type=\"file_drop\"");
  if (open == std::string::npos) return std::nullopt;
  std::size_t close = lower.find("</event>", open);
  if (close == std::string::npos) return std::nullopt;
  // The envelope's own opening tag only: nothing of its body is read as an attribute.
  const std::size_t gt = msg.find('>', open);
  // Positions found in the lowered copy are valid in `msg`, since lowering changes only ASCII
  // letters. A '>' that lies past the closing tag means the opening tag never ended.
  if (gt == std::string_view::npos || gt > close) return std::nullopt;
  std::string_view header = msg.substr(open, gt - open);
  auto kind = extract_attr_value(header, "kind");
  if (!kind) return std::nullopt;
  auto path = extract_attr_value(header, "path");
  if (!path) return std::nullopt;
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  return FileDrop{std::move(*kind), std::move(*path)};
}

}  // namespace yav::wrapper
