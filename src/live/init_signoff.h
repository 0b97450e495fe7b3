// The init_signoff envelope: the one message by which a Self tells its Psyche's wrapper that
// it signs off, carrying its stored context and an optional final commune.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/stamp.h"

namespace yav::live {

/// `<EVENT type="init_signoff" timestamp="{timestamp}"{stamp attributes}>Signoff initiated
/// by Self<br><br>{context blocks, line feeds as <br>}[<br><br>FINAL COMMUNE:<br>{commune}]
/// </EVENT>`. The timestamp and the final commune are inserted as given. Never fails.
std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const store::Stamp& stamp,
                                         const std::optional<std::string>& final_commune);

}  // namespace yav::live
