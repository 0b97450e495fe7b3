/*
 * Reads the opening tag's attributes of an envelope and falls back to the Self whenever the line
 * is not a msg with a usable sender.
 */
#include "wrapper/reply_target.h"

#include "wrapper/envelope_predicates.h"

namespace yav::wrapper {

std::string reply_target(std::string_view line, std::string_view self_id,
                         std::string_view psyche_id) {
  auto parts = split_envelope(line);
  if (!parts) return std::string(self_id);
  const auto attrs = parse_event_attrs(parts->opening_tag);
  const auto type = attrs.find("type");
  const auto from = attrs.find("from");
  // A msg whose from is the Psyche itself also goes to the Self, so the Psyche's answer is not
  // addressed to itself.
  if (type == attrs.end() || type->second != "msg" || from == attrs.end() || from->second.empty() ||
      from->second == psyche_id) {
    return std::string(self_id);
  }
  return from->second;
}

}  // namespace yav::wrapper
