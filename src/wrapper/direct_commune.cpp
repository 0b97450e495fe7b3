/*
 * Gives the body of a message only when it is one commune envelope with no `from`, or a `from`
 * equal to self_id. The envelope is split, its attributes checked, then the body is unescaped
 * once.
 */
#include "wrapper/direct_commune.h"

#include "base/event_escape.h"
#include "base/utf8.h"
#include "wrapper/envelope_predicates.h"

namespace yav::wrapper {

std::optional<std::string> direct_commune_body(std::string_view msg, std::string_view self_id) {
  auto parts = split_envelope(msg);
  if (!parts) return std::nullopt;
  const auto attrs = parse_event_attrs(parts->opening_tag);
  auto type = attrs.find("type");
  if (type == attrs.end() || type->second != "commune") return std::nullopt;
  if (auto from = attrs.find("from"); from != attrs.end() && from->second != self_id) {
    return std::nullopt;
  }
  std::string body = base::event_body_unescape(parts->body);
  // The trim is used only for the blank test; the body returned keeps its surrounding whitespace.
  if (base::trim_white_space(body).empty()) return std::nullopt;
  return body;
}

}  // namespace yav::wrapper
