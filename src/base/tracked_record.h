// The tracked agent record kept in an agent's history-store worktree, and its history
// entries (also used by the perch record).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/json.h"

namespace yav::base {

/// A machine the agent ran on. Keys in this order; all required on read.
struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const MachineHistoryEntry&) const = default;
};

/// A project the agent worked in. Keys in this order; all required on read (`branch` is
/// the empty text when unknown).
struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;
};

/// `psyches/tracked/agents/<id>/info.json`.
struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
  bool operator==(const TrackedAgentInfo&) const = default;
};

/// The entry as a JSON object with its keys in order.
Json machine_entry_to_json(const MachineHistoryEntry& entry);
/// The entry as a JSON object with its keys in order.
Json project_entry_to_json(const ProjectHistoryEntry& entry);

/// Reads one entry object (unknown keys skipped; missing, repeated or non-text keys fail).
/// `doc` (may be null) is the document `value` lies in, for the repeated-key check.
tl::expected<MachineHistoryEntry, JsonError> read_machine_entry(const Json& value,
                                                                const JsonDocument* doc);
/// Reads one entry object, as `read_machine_entry`.
tl::expected<ProjectHistoryEntry, JsonError> read_project_entry(const Json& value,
                                                                const JsonDocument* doc);

/// The record as a JSON object: `agent_id`, `last_started`, `last_machine_name`,
/// `last_project_name` (left out when absent), `machine_history`, `project_history`.
Json tracked_to_json(const TrackedAgentInfo& info);
/// The compact one-line text of the record.
std::string write_tracked_agent_info(const TrackedAgentInfo& info);
/// The typed read: one object, keys in any order, unknown keys skipped, a repeated known
/// key, a missing required key or a wrong kind fails.
tl::expected<TrackedAgentInfo, JsonError> read_tracked_agent_info(std::string_view text);

/// Converts one element of a (possibly legacy) project-history list: a string becomes an
/// entry with that name, an empty branch and `time` as both times; a complete entry object
/// is taken as it is; anything else gives none.
std::optional<ProjectHistoryEntry> history_entry_from_value(const Json& value,
                                                            std::string_view time);

}  // namespace yav::base
