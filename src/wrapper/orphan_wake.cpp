/*
 * Tells whether a line is the orphan-check token, either as the whole trimmed line or as the
 * unescaped, trimmed body of an EVENT line whose type attribute is msg.
 */
#include "wrapper/orphan_wake.h"

#include <string>

#include "base/event_escape.h"
#include "base/utf8.h"
#include "wrapper/envelope_predicates.h"

namespace yav::wrapper {

bool is_orphan_check_wake(std::string_view line) {
  line = base::trim_white_space(line);
  if (line == kOrphanCheckNow) return true;
  constexpr std::string_view kOpen = "<EVENT ";
  constexpr std::string_view kClose = "</EVENT>";
  if (!line.starts_with(kOpen) || !line.ends_with(kClose)) return false;
  const auto gt = line.find('>');
  // The first '>' must come before the closing tag: for "<EVENT </EVENT>" it is the tag's own last
  // character, so the line is rejected.
  if (gt == std::string_view::npos || gt + 1 > line.size() - kClose.size()) return false;
  const auto attrs = parse_event_attrs(line.substr(0, gt));
  const auto type = attrs.find("type");
  if (type == attrs.end() || type->second != "msg") return false;
  const std::string body =
      base::event_body_unescape(line.substr(gt + 1, line.size() - kClose.size() - gt - 1));
  return base::trim_white_space(body) == kOrphanCheckNow;
}

}  // namespace yav::wrapper
