// The prompt-time pull of an agent's and a project's branches, run in a detached child.
#pragma once

#include <optional>
#include <string_view>

namespace yav::store {

/// When sync is enabled and not backing off, pulls `a-<agent>` into the agent's worktree
/// and, with a project, `p-<project>` into the project's worktree. A name that fails the
/// store's id rule, or a worktree without `.git`, is passed over without any git call; a
/// branch that another process is pulling already is left to it. Creates no worktree,
/// prints nothing, never fails.
void async_pull(std::string_view agent, std::optional<std::string_view> project);

}  // namespace yav::store
