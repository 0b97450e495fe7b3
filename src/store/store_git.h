// git calls made on the store's own repositories: confined to the store, independent of
// the user's git configuration for signing, hooks and identity.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "store/git_error.h"
#include "store/git_runner.h"

namespace yav::store {

/// The identity of every store commit.
inline constexpr const char* kStoreIdentityName = "qvl-bootstrap";
inline constexpr const char* kStoreIdentityEmail = "qvl-bootstrap@local.invalid";

/// The environment of a store git call: no inherited repository or identity variables,
/// discovery never climbs above the store's root, and no credential prompt.
GitEnv store_git_env();

/// `run_git` with the store's configuration overrides in front of `args` (no signing, no
/// hooks, no user ignore file, bare repositories allowed, the store's own identity) and
/// `store_git_env`.
tl::expected<std::string, GitError> run_store_git(const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  std::chrono::milliseconds limit,
                                                  const GitEnv& extra_env = {});

/// True when `<worktree>/.git` exists, so that git run there acts on that worktree only.
bool has_git_marker(const std::filesystem::path& worktree);

}  // namespace yav::store
