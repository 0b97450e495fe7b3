// Agent and project worktrees of the seed: creation, recovery, salvage, stale locks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "store/seed.h"
#include "store/tracked_error.h"

namespace yav::store {

/// Which kind of worktree: `agents/<id>` on `a-<id>`, or `projects/<name>` on `p-<name>`.
enum class WorktreeScope { Agent, Project };

/// Makes sure the worktree of `name` exists as a linked worktree of the seed on its own
/// branch (creating, recovering or salvaging it) and returns its path. The name is checked
/// with the id rule before anything is created. `checks` keeps the configuration checks of
/// its git calls (see `GitConfigChecks`).
tl::expected<std::filesystem::path, TrackedError> ensure_worktree(
    WorktreeScope scope, std::string_view name, Migration migration = Migration::Run,
    GitConfigChecks* checks = nullptr);

/// `ensure_worktree` for an agent, then `maybe_add_origin` on the worktree.
tl::expected<std::filesystem::path, TrackedError> ensure_agent_worktree(
    std::string_view id, GitConfigChecks* checks = nullptr);
/// `ensure_worktree` for a project, then `maybe_add_origin` on the worktree.
tl::expected<std::filesystem::path, TrackedError> ensure_project_worktree(
    std::string_view name, GitConfigChecks* checks = nullptr);

/// The branch of a worktree: "a-<name>" or "p-<name>".
std::string worktree_branch(WorktreeScope scope, std::string_view name);

/// Moves a folder that holds files but no `.git` aside, checks the branch out in its place
/// and moves the files back over the checkout. False when no worktree could be made.
bool salvage_pre_populated(const std::string& seed, const std::string& relative_path,
                           const std::string& branch, const std::filesystem::path& worktree);

/// Removes the worktree's index lock when it is empty and more than 60 s old, saying so on
/// standard error. `seed` is the seed's path, `worktree` an existing worktree folder.
void remove_stale_index_lock(const std::filesystem::path& seed,
                             const std::filesystem::path& worktree);

}  // namespace yav::store
