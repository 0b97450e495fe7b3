// The doctor's checks of the history store: its worktrees and the state of sync.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "doctor/diag.h"

namespace yav::doctor {

/// "tracked…": git present, the seed, every worktree with its state and each agent's
/// activity, the orphan worktree entries, which `fix` prunes, and the excerpt files a
/// stopped echo commune left, which `fix` removes.
std::vector<DiagResult> check_tracked_layout(bool fix);
/// "sync…": the sync state, recovered rebases, a half-done set-up and the branches in
/// back-off. Repairs nothing.
std::vector<DiagResult> check_sync_status();
/// "sync:partial" when the seed names an `origin` although sync was never set up.
std::optional<DiagResult> probe_partial_sync(const std::filesystem::path& seed);

}  // namespace yav::doctor
