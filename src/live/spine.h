// The Spine supervisor: one pair of processes per home, started by `live start` (or by hand
// with `live boot-spine`). The Touch watches every live Self's Psyche wrapper and reports
// "PSYCHE_DEAD: <psyche id>" to the Spine when the wrapper is gone while its Self is alive;
// the Spine revives that Psyche's wrapper and tells the Self.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
/// record (else its listener) runs; a record naming neither counts as alive.
bool self_is_alive(std::string_view self_id);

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
/// the Self's session id. Tests replace it.
using ReviveFn = std::function<bool(std::string_view self_id)>;
bool revive_with_live_revive(std::string_view self_id);

/// Acts on one message to the Spine: a PSYCHE_DEAD notice whose Psyche has no running
/// wrapper of this home and whose Self is alive revives it. Returns the Self revived, if any;
/// otherwise `why` (when given) says why nothing was revived.
std::optional<std::string> handle_spine_message(std::string_view body, const ReviveFn& revive,
                                                std::string* why = nullptr);

/// `live boot-spine <ID>`: `ensure_spine`, saying what it found or did.
int run_boot_spine(std::string_view id);
/// `_spine-wrapper <SPINE_ID> <TOUCH_ID>`: the Spine's loop.
int run_spine_wrapper(std::string_view spine_id, std::string_view touch_id);
/// `_touch-wrapper <SPINE_ID> <TOUCH_ID>`: the Touch's loop.
int run_touch_wrapper(std::string_view spine_id, std::string_view touch_id);

}  // namespace yav::live
