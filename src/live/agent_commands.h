// Handlers of the live commands around a running agent: stop, pulse-wait, list-psyches,
// clear-psyche, fork, and the older top-level reboot and gsd-setup. Each prints its answer
// ("KIND:subject …") on standard output, errors on standard error, and returns the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace yav::live {

/// Starts (or revives) a live agent as `live start` / `live revive` do; the exit status.
using StartFn = std::function<int(const std::string& id, std::optional<std::uint64_t> period,
                                  bool pulse_psyche)>;

/// `live stop [ID] [--all]`: ends the agent's Psyche wrapper (its pid file removed first, so
/// the Spine does not revive it) and stops its Psyche's and its own listener; without a
/// sign-off. A Spine or Touch id stops the supervisor pair. Without an id: the calling
/// session's live agent.
int run_live_stop(const std::optional<std::string>& id, bool all);

/// `live pulse-wait <SECONDS>`: waits that long, then prints "PULSE_TRIGGER" (as a
/// listener's pulse does); a stop signal ends the wait early with status 1.
int run_pulse_wait(std::uint64_t seconds);

/// `live list-psyches`: one line per Psyche: its wrapper pid and whether it runs, and
/// whether its perch is ready.
int run_list_psyches();

/// `live clear-psyche [SELF_ID]`: removes the Psyche's session state (`wrapper-state.json`,
/// the echo-commune sentinels, a stale wrapper pid file) so the next start begins a fresh
/// Psyche session; refused while its wrapper runs. Stored context and messages stay.
int run_clear_psyche(const std::optional<std::string>& self_id);

/// `live fork <SRC> <NEW_ID>`: copies the stored context, then starts the new agent.
int run_fork(const std::string& src, const std::string& new_id,
             std::optional<std::uint64_t> period, bool pulse_psyche, const StartFn& start);

/// `reboot [ID]`: restarts a live agent's Psyche as `live revive` does.
int run_reboot(const std::optional<std::string>& id, const StartFn& revive);

/// `gsd-setup`: says that this build does not set the GSD workflow up; status 1.
int run_gsd_setup();

}  // namespace yav::live
