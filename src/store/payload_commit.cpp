/*
 * Records files in a store worktree as one commit whose message carries provenance trailers, with
 * forms for agents and projects. The five-argument commit_in_worktree takes the stamp before any
 * lock and hands it to the six-argument form. That form locks the worktree, runs one git add per
 * file and then git commit. The agent and project forms first ensure the worktree and, after a
 * successful commit, sync with the remote.
 */
#include "store/payload_commit.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "home/layout.h"
#include "platform/utf8_path.h"
#include "store/remote_sync.h"
#include "store/store_git.h"
#include "store/text_util.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"

namespace yav::store {

tl::expected<void, TrackedError> commit_in_worktree(const std::filesystem::path& worktree,
                                                    const std::vector<std::string>& files,
                                                    std::string_view subject, TrailerScope scope,
                                                    std::chrono::milliseconds timeout) {
  // Checked before the stamp is taken, so a path that is no worktree costs no git call.
  if (!has_git_marker(worktree)) {
    return tl::unexpected(TrackedError::io(
        fmt::format("{}: not a store worktree", base::decode_lossy(platform::utf8_of(worktree)))));
  }
  // Asks git about the current directory's repository: done before the lock, not in it.
  return commit_in_worktree(worktree, files, subject, scope, timeout, stamp());
}

tl::expected<void, TrackedError> commit_in_worktree(const std::filesystem::path& worktree,
                                                    const std::vector<std::string>& files,
                                                    std::string_view subject, TrailerScope scope,
                                                    std::chrono::milliseconds timeout,
                                                    const Stamp& provenance) {
  const std::string dir = base::decode_lossy(platform::utf8_of(worktree));
  // This form can be called directly with a stamp, so it makes the same check itself.
  if (!has_git_marker(worktree))
    return tl::unexpected(TrackedError::io(fmt::format("{}: not a store worktree", dir)));
  const std::string trailers = commit_trailers(provenance, scope);
  std::string message(subject);
  // Trailers follow a blank line, where git looks for them. For example, subject "x" with trailers
  // "T: v" gives "x\n\nT: v", while no trailers leave the subject alone.
  if (!trailers.empty()) message += "\n\n" + trailers;
  // Two commits at once in one worktree make one of them fail on git's index lock; a caller
  // that holds the lock for its whole update takes it again here without waiting.
  auto lock = lock_worktree(worktree);
  if (!lock) return tl::unexpected(TrackedError::io(lock.error().display()));
  // The first add that fails returns at once. Files added before it stay staged, and no commit is
  // attempted.
  for (const auto& file : files) {
    // "--" keeps a file name from being read as an option.
    auto added = run_store_git({"-C", dir, "add", "--", file}, std::nullopt, timeout);
    if (!added) return tl::unexpected(map_git_error(added.error()));
  }
  // --allow-empty-message lets an empty subject with no trailers commit. With nothing staged, git
  // commit still fails.
  auto committed = run_store_git({"-C", dir, "commit", "--allow-empty-message", "-m", message},
                                 std::nullopt, timeout);
  if (!committed) return tl::unexpected(map_git_error(committed.error()));
  return {};
}

tl::expected<void, TrackedError> commit_agent_payload_with_timeout(
    std::string_view agent_id, const std::vector<std::string>& files, std::string_view subject,
    std::chrono::milliseconds timeout) {
  // A worktree that cannot be ensured returns its error unchanged, and nothing is committed.
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return tl::unexpected(worktree.error());
  return commit_in_worktree(*worktree, files, subject, TrailerScope::Agent, timeout);
}

tl::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id,
                                                      const std::vector<std::string>& files,
                                                      std::string_view subject) {
  // Sync runs only after a successful commit, and only when the agent's worktree path can be
  // named. Its outcome is not reported to the caller.
  auto committed = commit_agent_payload_with_timeout(agent_id, files, subject, git_limits().write);
  if (!committed) return committed;
  if (auto worktree = home::agent_worktree_path(agent_id))
    sync_after_commit(home::agent_branch(agent_id), *worktree);
  return {};
}

tl::expected<void, TrackedError> commit_project_payload(std::string_view project,
                                                        const std::vector<std::string>& files,
                                                        std::string_view subject) {
  auto worktree = ensure_project_worktree(project);
  if (!worktree) return tl::unexpected(worktree.error());
  auto committed =
      commit_in_worktree(*worktree, files, subject, TrailerScope::Project, git_limits().write);
  if (!committed) return committed;
  // Here the sync uses the worktree path the ensure returned, not one looked up again.
  sync_after_commit(home::project_branch(project), *worktree);
  return {};
}

std::string cap_short_50(std::string_view text) {
  // Only the first raw line counts: "fix it\nmore" is trimmed and capped as "fix it".
  return cap_chars(base::trim_white_space(first_raw_line(text)), 50);
}

std::string compose_commit_subject(std::string_view kind, std::string_view agent_id,
                                   std::string_view source, std::string_view body) {
  const std::string capped = cap_short_50(body);
  // For example, kind "note", id "bob", source "cli" and body "  hi\nrest" give "note: bob cli —
  // hi". A blank body gives "note: bob cli".
  if (capped.empty()) return fmt::format("{}: {} {}", kind, agent_id, source);
  return fmt::format("{}: {} {} \u2014 {}", kind, agent_id, source, capped);
}

}  // namespace yav::store
