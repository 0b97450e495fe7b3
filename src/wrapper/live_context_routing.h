// After a Psyche turn: the two-slice envelope the Psyche wrote into its history-store file
// `agents/<self>/live_context.md` is routed (its project slice to the project's file), with
// at most one corrective turn when the project slice is missing although it was due.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "platform/fs_quiet.h"
#include "store/tracked_error.h"

namespace yav::wrapper {

/// Runs the corrective turn.
class ResumeRespawnDispatcher {
 public:
  virtual ~ResumeRespawnDispatcher() = default;
  /// One ordinary turn with `prompt`: its reply (none without output) and exit status.
  virtual std::pair<std::optional<std::string>, int> resume(std::string_view prompt) = 0;
  virtual void log_line(std::string_view message) = 0;
};

/// What one routing pass did.
struct RouteLiveCtxOutcome {
  enum class Kind {
    Routed,                   ///< the project slice was present and routed
    SkippedNoFile,            ///< no live_context.md
    SkippedNoProjectSlice,    ///< no project slice, and the corrective turn was not due
    SkippedReentrancyGuard,   ///< a pass of this wrapper is already under way
    IoError,                  ///< see `error`
    Respawned,                ///< routed after the corrective turn
    MalformedRetryExhausted,  ///< the corrective turn did not bring the slice
  };
  Kind kind = Kind::SkippedNoFile;
  bool project_written = false;  ///< Routed and Respawned
  bool live_written = false;     ///< Routed and Respawned
  std::string error;             ///< IoError
  bool operator==(const RouteLiveCtxOutcome&) const = default;
};

/// The corrective prompt for `self_id`.
std::string corrective_prompt(std::string_view self_id);

/// The agent's `live_context.md` as it stands: its bytes (none when it cannot be read,
/// missing included) and its identity. Taken before a turn, to tell whether the turn, or
/// anyone during it, rewrote the file.
struct LiveContextSnapshot {
  std::optional<std::string> bytes;
  platform::FileIdentity identity;
};
LiveContextSnapshot live_context_snapshot(std::string_view self_id);
std::optional<std::string> live_context_bytes(std::string_view self_id);

/// Routes the Psyche's live_context.md after a turn whose standard input was `last_prompt`
/// (none after the final turn, which never gets a corrective turn). The corrective turn is
/// due only when this turn rewrote the file (`turn_changed_file`), the Self's project
/// resolves and the prompt held a "CURRENT_PROJECT_CONTEXT (name=" block: a file the turn
/// left alone, or the bare word in the Psyche's own instructions, is no contract broken.
/// `in_flight` is the wrapper's re-entry guard: set for the pass, cleared on every way out,
/// and a pass that finds it set does nothing. Writes of the stored context hold the agent
/// worktree's lock. `worktree` is the agent's worktree as the turn's commit step ensured it
/// (or why it could not), so that one turn ensures it once.
RouteLiveCtxOutcome route_live_context_md_if_changed(
    std::string_view self_id,
    const tl::expected<std::filesystem::path, store::TrackedError>& worktree,
    const std::optional<std::string>& last_prompt, bool turn_changed_file, bool& in_flight,
    ResumeRespawnDispatcher& dispatcher);

}  // namespace yav::wrapper
