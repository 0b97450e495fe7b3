/*
 * Reads the agent's live_context.md after a turn and, when it holds a project slice, routes it
 * through the two-slice router under the worktree lock. Otherwise it decides whether one
 * corrective turn is due, runs it with the lock released, then re-reads and routes once more. A
 * caller-owned flag, set for the pass by InFlight, turns a nested call into a skip. The snapshot
 * and byte readers refuse symbolic links and return empty results rather than errors.
 */
#include "wrapper/live_context_routing.h"

#include <fmt/format.h>

#include <system_error>

#include "base/atomic_write.h"
#include "base/envelope.h"
#include "commune/two_slice_routing.h"
#include "home/layout.h"
#include "home/marker_strip.h"
#include "home/project_name.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;
using Kind = RouteLiveCtxOutcome::Kind;

// How the current-context blocks head the project's block.
constexpr std::string_view kProjectBlock = "CURRENT_PROJECT_CONTEXT (name=";

// Clears the guard on every way out of the pass.
class InFlight {
 public:
  explicit InFlight(bool& flag) : flag_(flag) { flag_ = true; }
  // Runs on every return of route_live_context_md_if_changed, the early io_error returns included,
  // so the flag never stays set after a pass.
  ~InFlight() { flag_ = false; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  bool& flag_;
};

// Both the first pass and the post-respawn pass go through here, so both use the same
// "llm-post-write" label and a subject taken from the same body.
commune::RouteOutcome route(std::string_view self_id, std::string_view body) {
  return commune::route_two_slice_with_precedence(
      self_id, body, "llm-post-write", commune::short_subject(body, "llm-post-write"), "llm");
}

// The worktree's lock from the read of the file to its routing, so another writer of the
// stored context (a sign-off, a Self's commune) never interleaves; never held across a turn.
// A lock that cannot be had in time still lets the write go (the route guard and the atomic
// replacement keep the file whole).
std::optional<store::WorktreeLock> lock(const fs::path& worktree) {
  // The lock lives in the returned optional: resetting or reassigning it releases it, which the
  // corrective-turn path relies on.
  auto held = store::lock_worktree(worktree);
  if (!held) return std::nullopt;
  return std::move(*held);
}

RouteLiveCtxOutcome outcome(Kind kind) {
  RouteLiveCtxOutcome out;
  out.kind = kind;
  return out;
}

RouteLiveCtxOutcome routed(const commune::RouteOutcome& r, Kind kind) {
  RouteLiveCtxOutcome out;
  out.kind = kind;
  // A flag is true only when the router reports Written for that slice; any other slice state
  // leaves it false.
  out.live_written = r.live.kind == commune::SliceWriteState::Kind::Written;
  out.project_written = r.project.kind == commune::SliceWriteState::Kind::Written;
  return out;
}

}  // namespace

std::string corrective_prompt(std::string_view self_id) {
  return fmt::format(
      "Your previous write of agents/{0}/live_context.md did not honor the two-slice envelope "
      "contract. The file is missing the <project-context>...</project-context> envelope. Per "
      "psyche.md <context_save> rules (see <absorption> rule 4 and <output_envelope> rule 2), "
      "re-emit BOTH envelopes via the Write tool on agents/{0}/live_context.md. The project "
      "context this turn was non-empty (CURRENT_PROJECT_CONTEXT was supplied in your prompt) — "
      "emit a <project-context> envelope reflecting that content.",
      self_id);
}

LiveContextSnapshot live_context_snapshot(std::string_view self_id) {
  LiveContextSnapshot snapshot;
  auto worktree = home::agent_worktree_path(self_id);
  if (!worktree) return snapshot;
  const fs::path file = *worktree / "live_context.md";
  // The identity is taken apart from the read, so a file that cannot be read still gets one; with
  // no worktree path the snapshot stays default-constructed.
  snapshot.identity = platform::file_identity(file);
  if (auto text = base::read_file(file, platform::Links::Refuse)) snapshot.bytes = std::move(*text);
  return snapshot;
}

std::optional<std::string> live_context_bytes(std::string_view self_id) {
  auto worktree = home::agent_worktree_path(self_id);
  // No worktree path and a failed read both give nullopt; the caller cannot tell them apart.
  if (!worktree) return std::nullopt;
  auto text = base::read_file(*worktree / "live_context.md", platform::Links::Refuse);
  if (!text) return std::nullopt;
  return std::move(*text);
}

RouteLiveCtxOutcome route_live_context_md_if_changed(
    std::string_view self_id, const tl::expected<fs::path, store::TrackedError>& worktree,
    const std::optional<std::string>& last_prompt, bool turn_changed_file, bool& in_flight,
    ResumeRespawnDispatcher& dispatcher) {
  if (in_flight) {
    dispatcher.log_line(
        fmt::format("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id={}", self_id));
    // Returns without a guard of its own, so the flag stays set for the outer pass, whose InFlight
    // clears it.
    return outcome(Kind::SkippedReentrancyGuard);
  }
  InFlight guard(in_flight);
  auto io_error = [&](std::string text) {
    dispatcher.log_line(
        fmt::format("[LIVE-CONTEXT-POST-WRITE] io-error self_id={} err={}", self_id, text));
    RouteLiveCtxOutcome out = outcome(Kind::IoError);
    out.error = std::move(text);
    return out;
  };
  if (!worktree) return io_error("ensure_agent_worktree: " + worktree.error().display());
  const fs::path file = *worktree / "live_context.md";
  // Taken before the read so that the read and the routing see one version of the file.
  auto held = lock(*worktree);
  auto body = home::read_context_body_stripped(file);
  if (!body) {
    // A missing file is an ordinary skip; every other read error becomes IoError with its message.
    if (body.error().code == std::errc::no_such_file_or_directory) {
      dispatcher.log_line(
          fmt::format("[LIVE-CONTEXT-POST-WRITE] skip no-file self_id={}", self_id));
      return outcome(Kind::SkippedNoFile);
    }
    return io_error("read live_context.md: " + body.error().message());
  }
  // A present project slice is routed at once, and no corrective turn is considered.
  if (base::parse_two_slice(*body).project) {
    auto r = route(self_id, *body);
    dispatcher.log_line(fmt::format("[LIVE-CONTEXT-POST-WRITE] route for {} live={} project={}",
                                    self_id, r.live.debug(), r.project.debug()));
    return routed(r, Kind::Routed);
  }
  const bool project_resolves = home::resolve_self_project_name_via_info_cwd(self_id).has_value();
  // The block itself, not the word: the Psyche's instructions name the word too.
  const bool had_project_ctx = last_prompt && last_prompt->find(kProjectBlock) != std::string::npos;
  // All three must hold: a turn that did not rewrite the file is skipped even when its prompt
  // carried the project block.
  if (!turn_changed_file || !project_resolves || !had_project_ctx) {
    dispatcher.log_line(fmt::format(
        "[LIVE-CONTEXT-POST-WRITE] skip no-project-slice self_id={} project_resolves={} "
        "prompt_had_project_ctx={} changed_by_turn={}",
        self_id, project_resolves, had_project_ctx, turn_changed_file));
    return outcome(Kind::SkippedNoProjectSlice);
  }
  dispatcher.log_line(fmt::format(
      "[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id={}", self_id));
  // Released for the corrective turn so that writers are not blocked while it runs, then taken
  // again before the re-read; the turn's reply and status are ignored, and only the file decides.
  held.reset();
  (void)dispatcher.resume(corrective_prompt(self_id));
  held = lock(*worktree);
  auto again = home::read_context_body_stripped(file);
  // A failed re-read, a missing file included, counts as exhausted rather than IoError or
  // SkippedNoFile.
  if (!again) {
    dispatcher.log_line(fmt::format(
        "[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id={} (read failed post-respawn: {})",
        self_id, again.error().message()));
    return outcome(Kind::MalformedRetryExhausted);
  }
  if (base::parse_two_slice(*again).project) {
    auto r = route(self_id, *again);
    dispatcher.log_line(
        fmt::format("[LIVE-CONTEXT-POST-WRITE] route (after respawn) for {} live={} project={}",
                    self_id, r.live.debug(), r.project.debug()));
    return routed(r, Kind::Respawned);
  }
  // Only one corrective turn is run: a slice still missing ends the pass here.
  dispatcher.log_line(fmt::format("[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id={}", self_id));
  return outcome(Kind::MalformedRetryExhausted);
}

}  // namespace yav::wrapper
