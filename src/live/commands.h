// Handlers of the `live` commands around an agent's stored context. Each returns the exit
// status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace yav::live {

/// `live psyche-download [SELF_ID]`: prints the payload on standard output, or the
/// NO-CONTEXT answer on standard error when nothing is stored (status 0 either way). Without
/// an id, the agent last started in this repository (`.claude/LIVE_AGENT_IDS.json`). A bad or
/// missing id: 1. A slice that is stored but could not be read (a store that cannot be set
/// up among others) is a STORE_FAILED line on standard error, beside whatever payload was
/// read, and status 1.
int run_psyche_download(const std::optional<std::string>& self_id);

/// `live amend-signoff <SELF_ID> [MESSAGE…]`: the words joined by blanks are the note.
/// Says what it amended on standard output; an error text on standard error and status 1.
int run_amend_signoff(const std::string& self_id, const std::vector<std::string>& message);

/// `live suppress-drift <SELF_ID> <PROJECT>`: writes the marker and says so; an error text
/// on standard error and status 1 otherwise.
int run_suppress_drift(const std::string& self_id, const std::string& project);

}  // namespace yav::live
