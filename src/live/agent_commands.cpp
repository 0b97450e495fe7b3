/*
 * Handles the live commands that act on running agents: stopping them, waiting out a pulse,
 * listing and clearing Psyches, forking and rebooting. Stopping one agent holds its start lock. It
 * then removes the Psyche wrapper's pid file, ends the wrapper, and runs the transport stop on the
 * Psyche perch and then the Self perch. Ending a process means asking first, waiting
 * `kWrapperTermGrace`, and forcing only if a fresh ownership check still names the same role and
 * id. A Spine or Touch id instead stops both supervisor perches and their processes.
 */
#include "live/agent_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/print.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/own_process.h"
#include "home/perch_enum.h"
#include "home/perch_paths.h"
#include "home/soft_stop.h"
#include "home/wrapper_state.h"
#include "live/fork.h"
#include "live/spine.h"
#include "live/start.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "platform/utf8_path.h"
#include "transport/commands.h"

namespace yav::live {

using home::OwnRole;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long an asked process gets to end before it is forced.
constexpr auto kWrapperTermGrace = 5s;

// Prints the message on standard error and gives status 1, the value every handler returns on a
// refusal.
int fail_agent(std::string_view text) {
  base::print(stderr, "{}\n", text);
  return 1;
}

// Errors, a missing path among them, are dropped.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The Self ids that have a Psyche: a wrapper pid file or a nested `-psyche` perch.
std::vector<std::string> selves_with_psyche() {
  // A set, so a Self found both by pid file and by perch appears once, and the result comes out
  // sorted.
  std::set<std::string> ids;
  for (auto& self : home::selves_with_wrapper_pid_file()) ids.insert(std::move(self));
  for (const auto& entry : home::enumerate_perches()) {
    if (entry.info.state == base::PerchState::Psyche && entry.id.ends_with("-psyche")) {
      // Drops the 7 characters of "-psyche": "bob-psyche" gives "bob".
      std::string self = entry.id.substr(0, entry.id.size() - 7);
      if (base::validate_id(self)) ids.insert(self);
    }
  }
  return {ids.begin(), ids.end()};
}

// False when the id cannot be resolved to a root, when the root is absent, or when checking it
// fails.
bool perch_exists(std::string_view id) {
  auto dir = home::resolve_perch_root(id, home::ParentHint::infer());
  std::error_code ec;
  return dir && fs::exists(*dir, ec);
}

// Asks `pid` to end, then forces it, as long as `still_ours` says it is the process meant.
void end_process(std::uint32_t pid, const std::function<bool()>& still_ours) {
  (void)platform::ask_process_to_end(pid);
  // `still_ours` is checked again after the grace. A pid that ended and was reused by another
  // process meanwhile is then not forced.
  if (!home::wait_for_end(pid, platform::steady_now() + kWrapperTermGrace) && still_ours())
    platform::terminate_process(pid);
}

// Ends one agent: wrapper, Psyche listener, Self listener.
void stop_agent(const std::string& self_id) {
  // Not while a start of it is spawning a wrapper; a wedged start is not waited for further.
  auto held = lock_agent_start(self_id);
  // When the pid-file path cannot be composed, the wrapper step is skipped, but the listeners
  // below are still stopped.
  if (auto file = home::psyche_wrapper_pid_file(self_id)) {
    const auto running = running_wrapper_pid(self_id);
    // The pid file goes first: the Touch takes a pid file naming a dead wrapper for a crash.
    remove_quietly(*file);
    if (running) {
      end_process(*running,
                  [&] { return is_own_process(*running, OwnRole::PsycheWrapper, self_id); });
      base::print("STOPPED:{}-psyche wrapper (pid {})\n", self_id, *running);
    }
  }
  // The Psyche is stopped before its Self, and each only when its perch exists. The results of
  // `run_stop` are not checked.
  const std::string psyche = self_id + "-psyche";
  if (perch_exists(psyche)) (void)transport::run_stop(psyche, false);
  if (perch_exists(self_id)) (void)transport::run_stop(self_id, false);
}

// Stops the supervisor pair of `id`: both perches soft-stopped (each ends itself at its next
// tick), and the processes that are this home's Spine and Touch of those ids asked, then made,
// to end. A pid in a record that is not (a stale or crafted record) is never signalled.
int stop_spine_pair(std::string_view id) {
  // Either suffix is stripped, so "x-spine" and "x-touch" both name the pair "x".
  std::string_view base_view = id;
  for (std::string_view suffix : {"-spine", "-touch"}) {
    if (base_view.ends_with(suffix)) base_view.remove_suffix(suffix.size());
  }
  const std::string base_id(base_view);
  // Stopped on purpose: nothing brings it back until the next start.
  forget_spine(base_id + "-spine");
  int stopped = 0;
  const std::pair<std::string, OwnRole> perches[] = {{base_id + "-spine", OwnRole::Spine},
                                                     {base_id + "-touch", OwnRole::Touch}};
  for (const auto& [perch, role] : perches) {
    auto dir = home::perch_dir(perch);
    if (!dir) continue;
    // A set, so a recorded pid that `own_processes` also found is ended only once.
    std::set<std::uint32_t> pids;
    for (std::uint32_t pid : own_processes(role, perch)) pids.insert(pid);
    // A recorded pid is added only when it is this home's process of that role. A live foreign pid
    // is reported and left alone, and a dead one is skipped silently.
    if (auto recorded = base::get_pid_from_info(*dir)) {
      if (is_own_process(*recorded, role, perch)) {
        pids.insert(*recorded);
      } else if (platform::is_process_alive(*recorded)) {
        base::print(stderr, "{}: pid {} of its record is not this home's {}; left alone\n", perch,
                    *recorded, role == OwnRole::Spine ? "Spine" : "Touch");
      }
    }
    // The perch is soft-stopped before any signal, whether or not a process was found.
    home::soft_stop_perch(*dir);
    for (std::uint32_t pid : pids) {
      end_process(pid, [&, pid] { return is_own_process(pid, role, perch); });
      base::print("STOPPED:{} (pid {})\n", perch, pid);
      ++stopped;
    }
  }
  // `stopped` counts ended processes, not perches. Having none is reported but still gives status
  // 0.
  if (stopped == 0) base::print(stderr, "no running supervisor {}\n", base_id + "-spine");
  return 0;
}

}  // namespace

// With --all, every Self that has a Psyche and every perch in state Live is stopped once. With
// neither an id nor --all, the calling session's own perch is used.
int run_live_stop(const std::optional<std::string>& id, bool all) {
  if (id && all) return fail_agent("INVALID_ARGS:give an agent id or --all, not both");
  if (all) {
    std::set<std::string> selves;
    for (const std::string& self : selves_with_psyche()) selves.insert(self);
    for (const auto& entry : home::enumerate_perches()) {
      if (entry.info.state == base::PerchState::Live) selves.insert(entry.id);
    }
    if (selves.empty()) {
      base::print(stderr, "no live agents to stop\n");
      return 0;
    }
    for (const std::string& self : selves) stop_agent(self);
    return 0;
  }
  std::optional<std::string> target = id ? id : transport::find_own_perch();
  if (!target)
    return fail_agent("NO_SELF_ID:name the live agent to stop (live stop <id>) or pass --all");
  if (auto ok = base::validate_id(*target); !ok) {
    return fail_agent(fmt::format("INVALID_ID:{}", ok.error().message()));
  }
  // A Psyche id is refused, naming its Self by dropping the trailing "-psyche".
  switch (base::classify(*target)) {
    case base::PerchKind::Spine:
    case base::PerchKind::Touch:
      return stop_spine_pair(*target);
    case base::PerchKind::Psyche:
      return fail_agent(fmt::format("INVALID_ID:{} is a Psyche; stop its Self ({})", *target,
                                    target->substr(0, target->size() - 7)));
    default:
      break;
  }
  // An id passes when its perch exists or when a wrapper pid file can still be read for it.
  if (!perch_exists(*target) && !home::read_wrapper_pid_file(*target)) {
    return fail_agent(fmt::format("NO_AGENT:{} is not a live agent here", *target));
  }
  stop_agent(*target);
  return 0;
}

// The seconds are capped at 2^40 so that adding them to the steady clock cannot overflow. Each
// wait lasts at most an hour.
int run_pulse_wait(std::uint64_t seconds) {
  platform::StopSignals stop;
  const auto deadline =
      platform::steady_now() + std::chrono::seconds(std::min<std::uint64_t>(seconds, 1ull << 40));
  while (platform::steady_now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::steady_now());
    // `duration_cast` truncates, so `left` can be 0 ms while the deadline is still ahead. The
    // extra millisecond keeps such a wait from returning at once and spinning.
    if (stop.wait(std::min<std::chrono::milliseconds>(left, 1h) + 1ms)) {
      base::print(stderr, "pulse-wait interrupted\n");
      return 1;
    }
  }
  base::print("PULSE_TRIGGER\n");
  return 0;
}

int run_list_psyches() {
  const auto selves = selves_with_psyche();
  if (selves.empty()) {
    base::print(stderr, "no psyche processes\n");
    return 0;
  }
  for (const std::string& self : selves) {
    const std::string psyche = self + "-psyche";
    std::string wrapper = "wrapper=none";
    // A running wrapper wins. A pid file without a running wrapper is "dead", and neither is
    // "none".
    if (auto running = running_wrapper_pid(self)) {
      wrapper = fmt::format("wrapper={} (running)", *running);
    } else if (auto pid = home::read_wrapper_pid_file(self)) {
      wrapper = fmt::format("wrapper={} (dead)", *pid);
    }
    auto dir = home::nested_perch_dir(self, psyche);
    // "ready" only when the nested folder resolves and the perch there is online.
    const bool ready = dir && home::is_perch_online_at(*dir);
    base::print("PSYCHE:{} {} perch={}\n", psyche, wrapper, ready ? "ready" : "offline");
  }
  return 0;
}

int run_clear_psyche(const std::optional<std::string>& self_id) {
  std::optional<std::string> self = self_id ? self_id : transport::find_own_perch();
  if (!self)
    return fail_agent("NO_SELF_ID:name the Self whose Psyche to clear (live clear-psyche <id>)");
  if (auto ok = base::validate_id(*self); !ok) {
    return fail_agent(fmt::format("INVALID_ID:{}", ok.error().message()));
  }
  if (auto running = running_wrapper_pid(*self)) {
    return fail_agent(fmt::format(
        "PSYCHE_RUNNING:{}-psyche (wrapper pid {}) is running; stop it first (live stop {})", *self,
        *running, *self));
  }
  const std::string psyche = *self + "-psyche";
  // Both the flat and the nested perch layouts are listed, because the state may sit under either.
  std::vector<fs::path> candidates;
  if (auto p = home::wrapper_state_path_at(*self, psyche)) candidates.push_back(*p);
  if (auto flat = home::perch_dir(psyche)) {
    candidates.push_back(*flat / "wrapper-state.json");
    candidates.push_back(*flat / ".more-done");
  }
  if (auto nested = home::nested_perch_dir(*self, psyche)) {
    candidates.push_back(*nested / ".more-done");
  }
  if (auto pid = home::psyche_wrapper_pid_file(*self)) candidates.push_back(*pid);
  std::vector<std::string> removed;
  for (const fs::path& path : candidates) {
    std::error_code ec;
    // Only links and regular files are removed, and a link itself is removed rather than its
    // target. A directory at one of these paths is left.
    if (fs::is_symlink(path, ec) || fs::is_regular_file(path, ec)) {
      if (fs::remove(path, ec)) removed.push_back(platform::utf8_of(path.filename()));
    }
  }
  if (removed.empty()) {
    base::print("CLEARED:{} (nothing to clear)\n", psyche);
  } else {
    std::string list;
    // Joins only the file names, so two `.more-done` removals show as ".more-done, .more-done".
    for (const auto& name : removed) list += (list.empty() ? "" : ", ") + name;
    base::print("CLEARED:{} (removed {}); its next start begins a fresh Psyche session\n", psyche,
                list);
  }
  return 0;
}

// A failed copy returns status 1 before anything is started. Otherwise `start`'s status is
// returned.
int run_fork(const std::string& src, const std::string& new_id, std::optional<std::uint64_t> period,
             bool pulse_psyche, const StartFn& start) {
  if (auto copied = fork_files_only(src, new_id); !copied) return fail_agent(copied.error());
  base::print("FORKED:{} -> {}\n", src, new_id);
  return start(new_id, period, pulse_psyche);
}

int run_reboot(const std::optional<std::string>& id, const StartFn& revive) {
  std::optional<std::string> target = id ? id : transport::find_own_perch();
  if (!target) return fail_agent("NO_SELF_ID:name the live agent to reboot (reboot <id>)");
  if (auto ok = base::validate_id(*target); !ok) {
    return fail_agent(fmt::format("INVALID_ID:{}", ok.error().message()));
  }
  if (base::classify(*target) != base::PerchKind::Self_) {
    return fail_agent(fmt::format(
        "NOT_LIVE:{} is no live agent; reboot restarts a live agent's Psyche", *target));
  }
  auto info = home::info_file(*target);
  // A missing info file, an unreadable record or a state other than Live is refused alike.
  if (!info || !base::read_info_file(*info) ||
      base::read_info_file(*info)->state != base::PerchState::Live) {
    return fail_agent(fmt::format("NOT_LIVE:{} is not a live agent (start it with live start {})",
                                  *target, *target));
  }
  // Revived with no period and no Psyche pulse.
  return revive(*target, std::nullopt, false);
}

// Always status 1, and nothing is written.
int run_gsd_setup() {
  base::print(stderr,
              "GSD_NOT_SUPPORTED:this build does not set up the GSD workflow; nothing was "
              "written (see README, \"What this build does not do\")\n");
  return 1;
}

}  // namespace yav::live
