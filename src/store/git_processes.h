// Whether git is at work in the store: a lock file of git's is taken for one left behind
// only when no git process of the store could still hold it.
#pragma once

#include <filesystem>

namespace yav::store {

/// True when a git process runs whose working folder lies in `root` (git run with "-C"
/// works there, and the programs it starts inherit that folder), and also when the
/// machine's processes cannot be listed: then no git lock can be told left behind.
bool git_runs_in(const std::filesystem::path& root);

}  // namespace yav::store
