// Hand-off of a running listener to the executable of a newer installed plugin version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace yav::transport {

/// Set for a listener that a predecessor restarted; its value is the executable the
/// predecessor handed off to.
inline constexpr const char* kHandoffChildEnv = "YAV_HANDOFF_CHILD";
/// Set by a live Self's listener for its successor: the deadline it keeps, in milliseconds of
/// `platform::machine_clock_ms`. The Monitor the listener runs under counts from its first arm,
/// so a successor ends where its predecessor would have ended, not a lifetime after the hand-off.
inline constexpr const char* kHandoffLiveEndEnv = "YAV_HANDOFF_LIVE_END";
/// "1" for the Psyche wrapper's inner poll, which defers a hand-off to the wrapper.
inline constexpr const char* kUnderWrapperEnv = "YAV_UNDER_WRAPPER";
/// "1" for a successor Psyche wrapper.
inline constexpr const char* kWrapperHandoffEnv = "QVL_WRAPPER_HANDOFF";
/// Set by the Psyche wrapper for its inner poll to a successor executable it could not start:
/// the poll does not defer to that target (it serves messages instead) until the target
/// changes, while the wrapper retries the hand-off after a delay.
inline constexpr const char* kHandoffFailedEnv = "YAV_HANDOFF_FAILED_TARGET";
/// Set beside YAV_HANDOFF_FAILED_TARGET: when the wrapper tries that target again, in
/// milliseconds of `platform::machine_clock_ms`. From then on the poll defers to it again, at
/// its first pass; without it the poll never does.
inline constexpr const char* kHandoffRetryAtEnv = "YAV_HANDOFF_RETRY_AT";
/// Exit status of an inner poll that leaves a pending hand-off to the wrapper.
inline constexpr int kHandoffDeferExitCode = 2;
/// The program's key in Claude Code's installed-plugins manifest.
inline constexpr std::string_view kPluginKey = "qvl@mevrok";

/// How long an installed program may take to answer `--version`: the first start of a freshly
/// copied program is slow on a loaded machine (and on Windows, which scans a new executable
/// before it runs), and an update it misses is handed off to only at a later check.
inline constexpr std::chrono::milliseconds kVersionAnswerLimit{10000};

/// What an installed program made of the question `--version`.
struct VersionAnswer {
  /// Why it cannot serve (as `unusable_program` says); none when it can.
  std::optional<std::string> unusable;
  /// It gave no answer within the limit, or the asker gave up first: it was ended with all
  /// it started.
  bool silent = false;
};

/// `unusable_program`, telling a program that never answered from one that answered wrong.
/// `give_up`, when set and once true, ends the question early as a silent one.
VersionAnswer ask_version(const std::filesystem::path& exe, std::string_view version,
                          std::chrono::milliseconds limit = kVersionAnswerLimit,
                          const std::atomic<bool>* give_up = nullptr);

/// Why `exe` cannot serve as the installed program of `version`: it is not an executable
/// regular file (a link to one counts), or it does not answer `--version` with status 0 and
/// that version as the last word of its first line within `limit`. A plugin update still
/// being copied, or a file planted in its place, is never started as this program. None
/// when it can.
std::optional<std::string> unusable_program(const std::filesystem::path& exe,
                                            std::string_view version,
                                            std::chrono::milliseconds limit = kVersionAnswerLimit);

/// The `installPath` of the first install record of the program's key; none when the
/// manifest does not have that shape.
std::optional<std::string> extract_install_path(const base::Json& manifest);

/// True when the two paths name the same file: equal paths (nothing need exist), the same
/// canonical path, or the same file reached through another link.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// The successor's arguments: "poll", the id, "listen", then "--psyche" for a Psyche
/// listener, else "--live" for a live one. No other option is carried over.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

/// True when YAV_HANDOFF_CHILD is present (any value, the empty one included).
bool is_handoff_child();

/// True when the two environment-variable names are the same (exact on this system).
bool env_key_eq(std::string_view a, std::string_view b);

/// Claude Code's installed-plugins manifest: `$CLAUDE_CONFIG_DIR/plugins/installed_plugins.json`,
/// else `$HOME/.claude/plugins/installed_plugins.json`.
std::filesystem::path installed_plugins_manifest();

/// The installed executable to hand off to, judged from `manifest` for the process started
/// from `self`: the file of `self`'s name inside the install path, when it exists, is not
/// `self` (or is, but `self_replaced` says an update put a new file under that name since we
/// started), and is usable as the program of the version the install folder names
/// (`unusable_program`). A process that was itself started by a hand-off (`handed_off_to`, the
/// value of YAV_HANDOFF_CHILD) never hands off to that same executable again unless it was
/// replaced since, so a manifest naming a launcher of this very program cannot start a loop.
/// `limit` bounds the target's answer to `--version`.
std::optional<std::filesystem::path> handoff_target(
    const std::filesystem::path& manifest, const std::filesystem::path& self,
    const std::optional<std::string>& handed_off_to, bool self_replaced = false,
    std::chrono::milliseconds limit = kVersionAnswerLimit);

/// An installed program that `handoff_target` asks for its version, and the version its
/// install folder names.
struct HandoffCandidate {
  std::filesystem::path program;
  std::string version;
};

/// What `handoff_target` judges before it asks anything: the program it would ask, or none
/// where it names no target without asking.
std::optional<HandoffCandidate> handoff_candidate(const std::filesystem::path& manifest,
                                                  const std::filesystem::path& self,
                                                  const std::optional<std::string>& handed_off_to,
                                                  bool self_replaced = false);

/// `handoff_candidate` for the running process, as `handoff_available` judges it; none when
/// it is the one YAV_HANDOFF_FAILED_TARGET names, until YAV_HANDOFF_RETRY_AT.
std::optional<HandoffCandidate> handoff_candidate_now();

/// YAV_HANDOFF_RETRY_AT as a number; none when it is not set or not one.
std::optional<std::int64_t> handoff_retry_at();

/// `handoff_target` for the running process (`platform::program_to_start`, replaced or not),
/// its manifest and its environment; none when the target is the one
/// YAV_HANDOFF_FAILED_TARGET names, until YAV_HANDOFF_RETRY_AT.
std::optional<std::filesystem::path> handoff_available();

}  // namespace yav::transport
