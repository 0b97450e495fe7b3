// Worker perches: a perch of its own for each sub-agent a Self's session starts, nested
// under the Self (`<yavery>/<self>/nested/<self>-w<n>`), numbered per Self.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hooks/perch_lookup.h"

namespace yav::hooks {

/// Creates the next worker perch of `parent_id` (its `inbox/`, an empty `ready`, and its
/// record in state `working` with pid 0) and returns its id; none when the perch cannot be
/// set up. The counter `<yavery>/<parent>/.working-counter` is advanced under its lock, so
/// two sub-agents that start together never share a number.
std::optional<std::string> spawn_worker_perch(std::string_view parent_id,
                                              const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& agent_id);

/// The worker perch of `parent_id` whose record carries `agent_id`.
std::optional<SelfPerch> find_worker_perch(std::string_view parent_id, std::string_view agent_id);

/// What a sub-agent is told of its worker perch `worker_id` under `parent_id`.
std::string worker_perch_context(std::string_view parent_id, std::string_view worker_id);

/// `hook-subagent-start`: a worker perch for the sub-agent under the session's Self perch,
/// and a notice to the sub-agent of its perch id as SubagentStart context. Status 0.
int run_hook_subagent_start();

/// `hook-subagent-stop`: the ended sub-agent's worker perch is soft-stopped (no longer
/// ready; kept with its record and spool until the Self's sign-off sweeps it). Status 0,
/// nothing printed.
int run_hook_subagent_stop();

}  // namespace yav::hooks
