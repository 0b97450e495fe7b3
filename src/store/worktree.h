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
/// branch (creating, recovering or salvaging it) and returns its path. A worktree whose add
/// was cut off part-way is made again, and files a cut-off salvage left aside come back; the
/// seed's lock not had within its wait is an error. The name is checked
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

/// True when the store holds anything of the worktree of `name`: its folder, files a salvage
/// left aside, or its branch. Creates nothing.
bool worktree_has_traces(WorktreeScope scope, std::string_view name);

/// True when the worktree of `name` is whole, so that what it stores is what its folder
/// holds: made by git to the end, and no files a salvage left aside beside it. Creates
/// nothing and runs no git.
bool worktree_is_ready(WorktreeScope scope, std::string_view name);

/// The branch of a worktree: "a-<name>" or "p-<name>".
std::string worktree_branch(WorktreeScope scope, std::string_view name);

/// Moves a folder that holds files but no `.git` aside, checks the branch out in its place
/// and moves the files back over the checkout. When no worktree could be made (git stopped
/// part-way at its time limit among others), what git made of it goes and the folder is moved
/// back; the error says why. Run under the seed's lock.
tl::expected<void, TrackedError> salvage_pre_populated(const std::string& seed,
                                                       const std::string& relative_path,
                                                       const std::string& branch,
                                                       const std::filesystem::path& worktree);

/// Removes the worktree's index lock when it is empty and more than 60 s old, saying so on
/// standard error; only while no git process runs in the store and no other holder has the
/// worktree's lock. `seed` is the seed's path, `worktree` an existing worktree folder.
void remove_stale_index_lock(const std::filesystem::path& seed,
                             const std::filesystem::path& worktree);

}  // namespace yav::store
