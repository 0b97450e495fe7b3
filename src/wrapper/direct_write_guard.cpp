/*
 * Undoes a rewrite of live_context.md when the committed copy carries a recent "direct" marker.
 * Under the worktree lock it reads the file at HEAD through git, parses the marker, and asks the
 * route guard whether a "live"/"llm" write would be suppressed now. Only then does it compare with
 * the file on disk and check out HEAD's copy. A missing store, lock, committed file or marker
 * gives an empty result.
 */
#include "wrapper/direct_write_guard.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/atomic_write.h"
#include "base/utf8.h"
#include "commune/precedence_marker.h"
#include "commune/route_guard.h"
#include "home/layout.h"
#include "home/project_name.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/store_git.h"
#include "store/worktree_lock.h"

namespace yav::wrapper {
namespace {

constexpr const char* kLiveFile = "live_context.md";

}  // namespace

DirectWriteKept keep_recent_direct_write(const std::filesystem::path& worktree,
                                         std::string_view self_id, std::int64_t now) {
  if (!store::has_git_marker(worktree)) return {};
  auto held = store::lock_worktree(worktree);
  // The lock stays in held until return, spanning both the read of HEAD and the checkout.
  if (!held) return {};
  const std::string dir = platform::utf8_of(worktree);
  // Read back trimmed: enough for the marker in its slot and for telling a rewrite apart.
  auto committed = store::run_store_git({"-C", dir, "show", std::string("HEAD:") + kLiveFile},
                                        std::nullopt, store::git_limits().query);
  if (!committed) return {};
  auto marker = commune::parse_precedence_marker(*committed);
  if (!marker || marker->source != "direct") return {};
  auto decision = commune::decide_route_guard(self_id, "live", "llm", marker, now,
                                              home::read_route_guard_window_secs());
  // A write the guard would allow, or a decision without a line, means there is nothing to undo.
  if (decision.write || !decision.log_line) return {};
  auto on_disk = base::read_file(worktree / kLiveFile, platform::Links::Refuse);
  // Both sides are compared trimmed, so a whitespace-only difference does not cause a restore; a
  // file that cannot be read falls through to the restore.
  if (on_disk && base::trim_white_space(*on_disk) == *committed) return {};
  auto restored = store::run_store_git({"-C", dir, "checkout", "HEAD", "--", kLiveFile},
                                       std::nullopt, store::git_limits().write);
  if (!restored) {
    return {false, fmt::format("[LIVE-CONTEXT-POST-WRITE] restore of the direct write failed "
                               "self_id={} err={}",
                               self_id, restored.error().display())};
  }
  // The line returned is the route guard's own SUPPRESS line.
  return {true, decision.log_line};
}

}  // namespace yav::wrapper
