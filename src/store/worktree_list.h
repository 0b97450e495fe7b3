// Listing the store's worktrees and a repository's local branches.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "store/git_error.h"

namespace yav::store {

/// Every folder under `<tracked>/agents`, then under `<tracked>/projects`, that holds a
/// `.git` entry (directory or file), each group in listing order. Never fails: what cannot
/// be read is left out.
std::vector<std::filesystem::path> enumerate_worktrees();

/// The local branch names of the repository in `dir` (5 s limit), trimmed, empty ones
/// dropped, in git's order.
tl::expected<std::vector<std::string>, GitError> list_local_branches(
    const std::filesystem::path& dir);

}  // namespace yav::store
