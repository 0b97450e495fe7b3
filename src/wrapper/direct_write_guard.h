// The route guard at a turn's commit step. The Psyche rewrites `live_context.md` with its
// own Write tool, which replaces the precedence marker the guard reads, so a Self's direct
// write (a commune, a sign-off's final words) would be lost to a turn that ends right after
// it. Before the turn's context is committed and routed, the committed file is looked at:
// while it carries a "direct" marker younger than the route-guard window, the Psyche's
// rewrite is undone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::wrapper {

/// What the guard did at a commit step.
struct DirectWriteKept {
  bool restored = false;                ///< the committed file was put back
  std::optional<std::string> log_line;  ///< for the wrapper log
};

/// When the committed `agents/<self_id>/live_context.md` carries a "direct" marker younger
/// than the route-guard window (read as the route guard reads it) and the file on disk
/// differs from it, puts the committed file back; the line is then the route guard's
/// SUPPRESS line for the live slice, or says why the restore failed. Nothing happens, and
/// no line comes back, without a store, without such a marker, outside the window, or when
/// the file is unchanged. `worktree` is the agent's worktree, already ensured; `now` is Unix
/// seconds.
DirectWriteKept keep_recent_direct_write(const std::filesystem::path& worktree,
                                         std::string_view self_id, std::int64_t now);

}  // namespace yav::wrapper
