// The commune envelope a Self hands its Psyche, shared by the direct commune and the
// wrapper's drop-file road so both give the Psyche the same line.
#pragma once

#include <string>
#include <string_view>

namespace yav::transport {

/// `<EVENT type="commune" timestamp="{timestamp}"{stamp_attributes}>{body}</EVENT>` on one
/// line: the timestamp inserted as it is, `stamp_attributes` the repository stamp's
/// attribute text (each attribute with its leading blank, values already escaped), and the
/// body escaped with `event_body_escape`.
std::string compose_commune_payload(std::string_view timestamp, std::string_view stamp_attributes,
                                    std::string_view body);

}  // namespace yav::transport
