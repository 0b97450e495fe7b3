// The start of a live agent (`live start`, `live revive`): the Self perch bound to the
// Claude Code session, the Psyche perch made ready, the Psyche wrapper spawned detached, and
// the start written into the agent's history.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "home/wrapper_state.h"
#include "platform/path_lock.h"

namespace yav::live {

/// The pulse period of a wrapper started without `--period`: twenty minutes between
/// scheduled wakes of an idle Psyche perch.
inline constexpr std::uint64_t kDefaultPulsePeriod = 1200;

/// Set by the Spine on the `live revive` it runs: the Self perch keeps the Claude Code
/// process on record instead of taking the reviving process's ancestry.
inline constexpr std::string_view kSpineReviveEnv = "YAV_SPINE_REVIVE";

/// "1" for a Psyche wrapper that `live start` spawns for a pair that begins (not a revive's,
/// not a hand-off's successor): what an ended pair left held for another try is not its to
/// answer.
inline constexpr std::string_view kWrapperNewPairEnv = "YAV_WRAPPER_NEW_PAIR";

/// What `live start` or `live revive` was asked.
struct StartRequest {
  std::string id;
  std::optional<std::uint64_t> period;
  bool pulse_psyche = false;
  /// Revive: a running wrapper of the agent is stopped and a fresh one started.
  bool revive = false;
};

/// Seals the previous generation of the agent's sessions log (the generation of its status
/// record, else 1), waits for the wrapper's session id in `wrapper-state.json`, appends the
/// `boot` row for it and refreshes the tracked agent record. Failures are reported on
/// standard error and swallowed; without a session id no row is written.
void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id,
                                   const home::WrapperStateWait& wait = {});

/// Moves a log's content into `destination_dir/file_name`: copies it (replacing a file of
/// that name), then empties the source, which stays in place. A missing or empty source
/// creates nothing; a failed copy leaves the source untouched. Never reports anything.
void relocate_log_file(const std::filesystem::path& source,
                       const std::filesystem::path& destination_dir, std::string_view file_name);

/// `<psyche_id>-<gen>-<HH>-<MM>`, the local hour and minute of `at`.
std::string wrapper_session_name(std::string_view psyche_id, std::uint32_t gen,
                                 std::chrono::system_clock::time_point at);

/// The words after the executable that start the wrapper:
/// `_psyche-wrapper <self_id> <period> <gen> <session_name> <1|0>`.
std::vector<std::string> wrapper_arguments(std::string_view self_id, std::uint64_t period,
                                           std::uint32_t gen, std::string_view session_name,
                                           bool pulse_psyche);

/// The `latent signoff` envelope of a sign-off drop file left by an earlier generation.
std::string compose_latent_signoff(std::string_view self_id, std::string_view written_at,
                                   std::string_view path, std::string_view content);

/// Forwards `<project>/.claude/<self_id>-signoff.md`, when it holds more than blanks, to the
/// Psyche perch as a `latent signoff` event; the file itself stays (only the wrapper deletes
/// drop files). Nothing is read through a `.claude` that is a symbolic link. True when one
/// was forwarded.
bool forward_latent_signoff(std::string_view self_id, const std::filesystem::path& project);

/// The pid of the running Psyche wrapper of `self_id` named by its pid file: this home's
/// process started as `_psyche-wrapper <self_id> …` (`is_own_process`). None otherwise.
std::optional<std::uint32_t> running_wrapper_pid(std::string_view self_id);

/// Holds one start of an agent at a time (`status/.start-<id>.lock`), from "does its wrapper
/// run?" to the pid file of the wrapper it spawned and the generation on record: two
/// sessions' `/live`, or a start beside the Spine's revive, never run two wrappers of one
/// Psyche. `live stop` takes it too. Waits at most 90 s (longer than a whole start).
tl::expected<platform::PathLock, std::string> lock_agent_start(std::string_view self_id);

/// The Self perch, bound to the calling Claude Code session: a live record carrying the
/// session's id (`YAV_SESSION_ID`, else the one on record, else a new one) and the Claude
/// Code process `claude_pid` (what `whoami` and the hooks look for), and its `ready` marker,
/// so messages wait in its spool until the listener starts and the hooks hand them over
/// meanwhile. A running listener of the perch keeps its pid; one of another live session
/// refuses the start ("ALREADY_LIVE:…", with advice that fits a `revive` when it is one).
tl::expected<void, std::string> bind_self_perch(std::string_view self_id,
                                                std::optional<std::uint32_t> claude_pid,
                                                bool revive = false);

/// The live agent other than `self_id` that the calling session already is: a reachable live
/// Self perch whose record holds this session's id (`YAV_SESSION_ID`) or names its Claude
/// Code process `claude_pid` (only when that is one). A start refuses to make the session a
/// second agent.
std::optional<std::string> session_self(std::string_view self_id,
                                        std::optional<std::uint32_t> claude_pid);

/// The listener command a Self arms through Claude Code's Monitor tool.
std::string listener_command(const std::filesystem::path& exe, std::string_view self_id);

/// `live start <ID>` and `live revive <ID>`; the exit status. One start of an agent runs at
/// a time (`status/.start-<id>.lock`), so it never gets two wrappers; then the Spine of this
/// home is started unless one runs (not by the Spine's own revive, which also keeps a wrapper
/// that came back meanwhile). The answer tells the model to arm its listener only when none
/// runs.
int run_live_start(const StartRequest& request);

}  // namespace yav::live
