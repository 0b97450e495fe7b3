// Giving an agent's stored context to a new agent id.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::live {

/// Copies the source agent's `live_context.md` (required) and `memformat.xml` (when there
/// is one) into the new agent's worktree, refreshes the new agent's tracked record and
/// commits the copy on its branch. Errors, each starting with its kind: "INVALID_SRC:",
/// "INVALID_NEW_ID:", "INVALID_FORK:", "COLLISION:", "NO_CONTEXT:", "COPY_FAILED:". A failed
/// memformat copy or commit is one line on standard error, and the fork still succeeds.
tl::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id);

}  // namespace yav::live
