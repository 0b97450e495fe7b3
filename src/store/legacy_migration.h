// Import of the older flat store layout (`<id>.log`, `<id>.md`, `<id>-memformat.xml` lying
// directly in the store's root, and a stray `.git` there) into agent worktrees.
#pragma once

#include <cstddef>
#include <string_view>
#include <tl/expected.hpp>

#include "store/tracked_error.h"

namespace yav::store {

/// Moves each agent's flat files into its worktree (`daemon.log`, `live_context.md`,
/// `memformat.xml`), gives it a first tracked record and commits them as one commit per
/// agent. `orphan_recovery` only changes the commit subject. Returns how many agents were
/// committed; fails only when the store's root cannot be listed.
tl::expected<std::size_t, TrackedError> migrate_legacy(bool orphan_recovery);

/// Writes `agents/<id>/info.json` from the agent's perch record when it has none yet;
/// true only when this call wrote it.
bool synthesize_tracked_info(std::string_view agent_id);

}  // namespace yav::store
