// The Spine supervisor: one pair of processes per home, started by `live start` (or by hand
// with `live boot-spine`). The Touch watches every live Self's Psyche wrapper and reports
// "PSYCHE_DEAD: <psyche id>" to the Spine when the wrapper is gone while its Self is alive;
// the Spine revives that Psyche's wrapper and tells the Self, also when the revive failed.
// The Touch also ends the session of a Self whose Claude Code process died. A Spine whose
// program an update replaced hands over to a Spine of the program installed now; one that
// died without a stop is brought back by the next live command, prompt or listener start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "hooks/session_end_hook.h"
#include "transport/handoff_watch.h"

namespace yav::live {

/// The id `live start` boots the pair as: `main-spine` and `main-touch`.
inline constexpr std::string_view kDefaultSpineName = "main";

/// The notice's marker: the word, a colon and one blank.
inline constexpr std::string_view kPsycheDeadMarker = "PSYCHE_DEAD: ";

/// How the Spine's message to a Self whose Psyche it revived begins.
inline constexpr std::string_view kPsycheRevivedMarker = "PSYCHE_REVIVED: ";

/// The Psyche id of a notice, bare or as an EVENT body: the text after the first marker up
/// to the next '<' or line feed, trimmed; none unless it is made of letters, digits, '-', '_'.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

/// The perch ids of the pair booted as `id`: `<id>-spine` and `<id>-touch` (an id that
/// already ends in "-spine" keeps it). None for an id that fails the agent-id rule.
struct SpinePair {
  std::string spine_id;
  std::string touch_id;
};
std::optional<SpinePair> spine_pair_for(std::string_view id);

/// Whether a Self counts as alive: its perch is `ready` and the Claude Code process of its
/// record runs; a record naming no Claude Code process counts as alive (its listener may be
/// between two arms of the Monitor).
bool self_is_alive(std::string_view self_id);

/// A live Self whose perch is still `ready` while the process of its record has ended: a
/// client that died without its SessionEnd hook (killed, crashed), or the shell or script
/// that ran `live start` outside Claude Code.
struct EndedClient {
  std::string self_id;
  std::string session_id;
  std::uint32_t client_pid = 0;
  /// That process's program, as seen while it ran; empty when it was never seen.
  std::string program;
  bool operator==(const EndedClient&) const = default;
};
/// The programs of the processes that live Selves' records name, by pid, learnt while they
/// run (an ended process can no longer be asked).
using ClientPrograms = std::map<std::uint32_t, std::string>;
/// Every such Self of the home. With `programs`, the program of each running process that a
/// live record names is learnt into it, and each ended one's is taken from it.
std::vector<EndedClient> scan_ended_clients(ClientPrograms* programs = nullptr);

/// The Touch's log line for a Self whose owning process ended and whose session it ended
/// (`perches` perches): a Claude Code process is called one, any other process is named as
/// the one that started the Self.
std::string ended_client_line(const EndedClient& gone, std::size_t perches);

/// A Psyche whose wrapper pid file names no running wrapper of it (the process is gone, or
/// its pid now belongs to another process) while its Self is alive.
struct DeadPsyche {
  std::string self_id;
  std::uint32_t wrapper_pid = 0;
  bool operator==(const DeadPsyche&) const = default;
};
/// Every such Psyche, from the pid files under `<home>/status`.
std::vector<DeadPsyche> scan_dead_psyches();

/// The running Spine: its id and pid, when the process of a ready `spine` perch's record is
/// this home's Spine of that id.
struct RunningSpine {
  std::string id;
  std::uint32_t pid = 0;
};
std::optional<RunningSpine> find_running_spine();

/// What `ensure_spine` found or did.
struct SpineStart {
  enum class Kind {
    Started,  ///< a new pair was started; `id` and `pid` are the Spine's
    Running,  ///< a Spine of this home already ran (`id`, `pid`); nothing was started
    Busy,     ///< another start held the boot lock for too long; nothing was started
    Failed,   ///< the Spine could not be started or did not come up; `error` says why
  };
  Kind kind = Kind::Failed;
  std::string id;
  std::uint32_t pid = 0;
  std::string error;
};

/// Starts `_spine-wrapper <id>-spine <id>-touch` detached unless a Spine of this home runs,
/// and waits for its perch. Boots are serialised by `status/.spine.lock`, and a Spine holds
/// `status/.spine.run.lock` while it lives, so a home never runs two.
SpineStart ensure_spine(std::string_view id);

/// How the Spine revives a Psyche: `yav live revive <self_id>` in the Self's directory with
/// the Self's session id, from the program installed now. Tests replace it. An error says why
/// the revive failed.
using ReviveFn = std::function<tl::expected<void, std::string>(std::string_view self_id)>;
tl::expected<void, std::string> revive_with_live_revive(std::string_view self_id);

/// The start of the reason `handle_spine_message` gives when the revive itself failed.
inline constexpr std::string_view kReviveFailedReason = "`live revive` failed";

/// Acts on one message to the Spine: a PSYCHE_DEAD notice whose Psyche has no running
/// wrapper of this home and whose Self is alive revives it. Returns the Self revived, if any;
/// otherwise `why` (when given) says why nothing was revived: a failed revive as
/// "`live revive` failed: <reason>".
std::optional<std::string> handle_spine_message(std::string_view body, const ReviveFn& revive,
                                                std::string* why = nullptr);

/// How the Spine's message to a Self whose Psyche it could not revive begins.
inline constexpr std::string_view kPsycheReviveFailedMarker = "PSYCHE_REVIVE_FAILED: ";

/// The message that tells a Self that its Psyche's wrapper ended and could not be started
/// again: the reason, and what to do.
std::string revive_failed_notice(std::string_view self_id, std::string_view why);

/// The program a Spine hands over to: the newer installed version Claude Code's manifest
/// names, else its own program's file when an update replaced it under the same name (and it
/// can be started). None while the Spine runs the program installed now, and while `watch`
/// waits for the installed program's answer.
std::optional<std::filesystem::path> spine_successor(transport::HandoffWatch& watch);

/// Brings back a Spine that ended without being stopped: the home's last Spine (its id in
/// `status/.spine.id`, which a stop and a Spine's own orderly end remove, and which nothing
/// that tidies perches touches) whose run lock nobody holds. Starts it detached and, holding
/// the boot lock, waits until it runs or its start failed, so callers at the same moment start
/// one between them; cheap enough for every prompt of a live Self when nothing is to be done.
/// `by` names the caller in the Spine's log. The pid started, if any.
std::optional<std::uint32_t> bring_back_spine(std::string_view by);

/// Forgets the home's last Spine when it is `spine_id`: `bring_back_spine` starts it no more
/// (until a start runs it again). For a deliberate stop.
void forget_spine(std::string_view spine_id);

/// `live boot-spine <ID>`: `ensure_spine`, saying what it found or did.
int run_boot_spine(std::string_view id);
/// `_spine-wrapper <SPINE_ID> <TOUCH_ID>`: the Spine's loop.
int run_spine_wrapper(std::string_view spine_id, std::string_view touch_id);
/// `_touch-wrapper <SPINE_ID> <TOUCH_ID>`: the Touch's loop. It reports dead Psyche wrappers
/// to the Spine, and ends the session of a live Self whose Claude Code process died without
/// its SessionEnd hook through `end_session` (the hook's own clean-up, `main.cpp` passes it).
int run_touch_wrapper(std::string_view spine_id, std::string_view touch_id,
                      const hooks::SessionCleanup& end_session);

}  // namespace yav::live
