// Upkeep of the tracked agent record `agents/<id>/info.json` in the history store: when the
// agent last started, where it ran and which projects it worked in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::store {

/// The three values the doctor shows for an agent.
struct TrackedAgentSummary {
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  bool operator==(const TrackedAgentSummary&) const = default;
};

/// Brings the record up to date for one event ("boot", "migrate", "commune", "signoff";
/// any other trigger updates the machine only), editing the stored JSON in place so
/// unknown keys survive. Rewrites the file only when a value changed; true when it did. A
/// missing record or one that is not valid JSON starts from a fresh skeleton; a record that
/// cannot be read (or is not UTF-8) is left alone with a warning on standard error.
bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& project_names,
                             std::string_view branch);

/// The summary of the tracked record, else one built from the agent's flat perch record,
/// else none. Never fails, prints nothing.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id);

}  // namespace yav::store
