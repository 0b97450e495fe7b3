/*
 * Builds the one-line commune EVENT envelope by plain concatenation: the timestamp and stamp text
 * go in raw, and only the body is escaped.
 */
#include "transport/commune_payload.h"

#include "transport/event_line.h"

namespace yav::transport {

std::string compose_commune_payload(std::string_view timestamp, std::string_view stamp_attributes,
                                    std::string_view body) {
  std::string line = "<EVENT type=\"commune\" timestamp=\"";
  line += timestamp;
  line += '"';
  line += stamp_attributes;
  line += '>';
  line += event_body_escape(body);
  line += "</EVENT>";
  return line;
}

}  // namespace yav::transport
