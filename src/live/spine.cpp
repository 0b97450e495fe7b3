#include "live/spine.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "base/atomic_write.h"
#include "base/parent_process.h"
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/print.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/own_process.h"
#include "home/perch_enum.h"
#include "home/perches_stamp.h"
#include "home/soft_stop.h"
#include "home/wrapper_state.h"
#include "live/start.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/fs_quiet.h"
#include "platform/path_lock.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/program_to_start.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/commands.h"
#include "transport/delivery.h"
#include "transport/file_watch.h"
#include "transport/handoff.h"
#include "transport/handoff_watch.h"
#include "transport/inbox.h"
#include "transport/spool.h"

namespace yav::live {

using home::OwnRole;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr auto kSpineTick = 500ms;
constexpr auto kTouchInterval = 5000ms;
constexpr auto kTouchCheck = 5000ms;
// A notice whose revive did not take is sent again after this long.
constexpr auto kReportAgain = std::chrono::minutes(5);
constexpr auto kReviveLimit = std::chrono::minutes(2);
// Generous: a busy machine may take a while to start a process and let it write its perch.
constexpr auto kBootWait = 30s;

// Each of a home's supervisors holds its lock file while it lives: a second one started
// beside it (two boots at once, a Spine restarted while its Touch still runs) waits up to
// 3 s for the lock, long enough for a predecessor that is ending, and otherwise ends.
constexpr auto kRunLockWait = 3s;
// How long a caller bringing a killed Spine back waits for it to let go of its run lock.
constexpr auto kEndingSpineWait = 10s;
constexpr std::string_view kSpineRunLock = ".spine.run.lock";
constexpr std::string_view kTouchRunLock = ".touch.run.lock";
// Boots of the pair are serialised by this lock.
constexpr std::string_view kSpineBootLock = ".spine.lock";
// The id of the home's last Spine, for `bring_back_spine`: written by a Spine as it starts and
// removed only when it is stopped (or ends in order), so whatever tidies perches meanwhile
// (`list`, `doctor --fix`) cannot make a Spine that was killed look stopped.
constexpr std::string_view kSpineIdFile = ".spine.id";
// After a hand-over that failed, a Spine waits this long before it tries again. (It looks
// whether an update replaced its program at its hand-off watch's recheck.)
constexpr auto kHandoverRetry = std::chrono::minutes(1);
constexpr auto kTouchEndGrace = 5s;

std::optional<platform::PathLock> hold_run_lock(std::string_view name) {
  std::error_code ec;
  fs::create_directories(home::status_dir(), ec);
  auto lock = platform::lock_path(
      home::status_dir() / platform::path_from_utf8(name), platform::LockTarget::File,
      std::chrono::duration_cast<std::chrono::milliseconds>(kRunLockWait));
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

std::optional<fs::path> flat_perch(std::string_view id) {
  auto dir = home::perch_dir(id);
  if (!dir) return std::nullopt;
  return *dir;
}

// Writes the perch of a supervisor process: its record with our pid, and `ready`.
bool plant_perch(std::string_view id, base::PerchState state) {
  auto dir = flat_perch(id);
  if (!dir) return false;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  auto info = base::InfoJson::make(std::string(id), "listen", platform::current_pid(),
                                   home::generate_session_id(), state, std::nullopt, std::nullopt);
  return home::write_perch_record(home::info_file_at(*dir), base::write_info_json(info)) &&
         home::mark_perch_ready(*dir);
}

bool perch_ready(std::string_view id) {
  auto dir = flat_perch(id);
  std::error_code ec;
  return dir && fs::exists(home::ready_file_at(*dir), ec);
}

// The process of a supervisor perch's record, when it is this home's process in that role.
std::optional<std::uint32_t> own_pid_of_perch(std::string_view id, OwnRole role) {
  auto dir = flat_perch(id);
  if (!dir) return std::nullopt;
  auto pid = base::get_pid_from_info(*dir);
  if (!pid || !is_own_process(*pid, role, id)) return std::nullopt;
  return pid;
}

// The Spine `bring_back_spine` would start again: the id in `.spine.id`, when it is a Spine's.
std::optional<std::string> spine_to_bring_back() {
  auto text = base::read_file(home::status_dir() / kSpineIdFile);
  if (!text) return std::nullopt;
  std::string spine_id(base::trim_white_space(*text));
  if (!base::validate_id(spine_id) || base::classify(spine_id) != base::PerchKind::Spine) {
    return std::nullopt;
  }
  return spine_id;
}

// One line of a supervisor's log: `<logs_latest>/<id>.log`.
class SupervisorLog {
 public:
  explicit SupervisorLog(std::string_view id)
      : path_(home::logs_latest_dir() / platform::path_from_utf8(fmt::format("{}.log", id))) {}
  void line(std::string_view text) const {
    std::ofstream out(path_, std::ios::app);
    out << '[' << base::now_local_offset() << "] " << text << '\n';
  }

 private:
  fs::path path_;
};

// A supervisor of this home started detached from `program`. `handed_off_to` is set for a
// hand-over's successor: it never hands over to that same program again unless an update
// replaces it, so a manifest naming a launcher of this program cannot start a loop.
std::optional<std::uint32_t> spawn_self(const std::vector<std::string>& words,
                                        const fs::path& program = platform::program_to_start(),
                                        bool handed_off_to = false) {
  platform::ChildSpec spec;
  spec.env.emplace_back(transport::kHandoffChildEnv,
                        handed_off_to ? std::optional(platform::utf8_of(program)) : std::nullopt);
  spec.argv.push_back(platform::utf8_of(program));
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  // A supervisor belongs to the home, not to the session or folder that started it. It runs
  // in the home, so a home named relative to the caller's folder is handed on whole.
  std::error_code ec;
  if (fs::is_directory(home::qvl_home(), ec)) spec.cwd = home::qvl_home();
  if (auto named = platform::get_env_nonempty("QVL_HOME")) {
    const fs::path whole = fs::absolute(platform::path_from_utf8(*named), ec);
    if (!ec) spec.env.emplace_back("QVL_HOME", platform::utf8_of(whole));
  }
  spec.env.emplace_back("YAV_SESSION_ID", std::nullopt);
  spec.env.emplace_back(std::string(kSpineReviveEnv), std::nullopt);
  auto pid = platform::spawn_detached(spec);
  if (!pid) return std::nullopt;
  return *pid;
}

// The last line of a command's output that says something, for a one-line reason.
std::string last_line(std::string_view text) {
  text = base::trim_white_space(text);
  const auto at = text.find_last_of('\n');
  if (at != std::string_view::npos) text = text.substr(at + 1);
  return base::decode_lossy(base::trim_white_space(text.substr(0, 300)));
}

}  // namespace

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
  const std::size_t at = text.find(kPsycheDeadMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kPsycheDeadMarker.size());
  rest = rest.substr(0, rest.find_first_of("<\n"));
  rest = base::trim_white_space(rest);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return rest;
}

std::optional<SpinePair> spine_pair_for(std::string_view id) {
  if (!base::validate_id(id)) return std::nullopt;
  std::string base_id(id);
  if (base_id.ends_with("-spine") && base_id.size() > 6) base_id.resize(base_id.size() - 6);
  SpinePair pair{base_id + "-spine", base_id + "-touch"};
  if (!base::validate_id(pair.spine_id) || !base::validate_id(pair.touch_id)) return std::nullopt;
  return pair;
}

bool self_is_alive(std::string_view self_id) {
  auto dir = flat_perch(self_id);
  if (!dir) return false;
  std::error_code ec;
  if (!fs::exists(home::ready_file_at(*dir), ec)) return false;
  if (auto parent = base::get_parent_pid_from_info(*dir)) {
    return platform::is_process_alive(*parent);
  }
  return true;
}

std::vector<EndedClient> scan_ended_clients(ClientPrograms* programs) {
  std::vector<EndedClient> out;
  ClientPrograms named;
  for (const auto& entry : home::enumerate_perches()) {
    if (entry.info.state != base::PerchState::Live || !entry.info.parent_pid ||
        entry.info.session_id.empty()) {
      continue;
    }
    std::error_code ec;
    if (!fs::exists(home::ready_file_at(entry.dir), ec)) continue;
    const std::uint32_t pid = *entry.info.parent_pid;
    std::string program;
    if (programs != nullptr) {
      if (auto known = programs->find(pid); known != programs->end()) program = known->second;
    }
    if (platform::is_process_alive(pid)) {
      if (programs != nullptr) {
        // Read while it runs (again after an exec made it another program).
        if (auto row = platform::read_process(pid)) program = row->name;
        named[pid] = program;
      }
      continue;
    }
    out.push_back({entry.id, entry.info.session_id, pid, program});
  }
  // Only processes still named by a live record are kept.
  if (programs != nullptr) *programs = std::move(named);
  return out;
}

std::string ended_client_line(const EndedClient& gone, std::size_t perches) {
  const std::string session =
      fmt::format("ended its session {} ({} perch(es))", gone.session_id, perches);
  if (base::is_claude_code_program(gone.program)) {
    return fmt::format(
        "the Claude Code process of {} (pid {}) ended without its SessionEnd hook; {}",
        gone.self_id, gone.client_pid, session);
  }
  const std::string program = gone.program.empty() ? "" : ", " + gone.program;
  return fmt::format("the process that started {} (pid {}{}) ended; {}", gone.self_id,
                     gone.client_pid, program, session);
}

std::vector<DeadPsyche> scan_dead_psyches() {
  std::vector<DeadPsyche> dead;
  for (const std::string& self : home::selves_with_wrapper_pid_file()) {
    auto pid = home::read_wrapper_pid_file(self);
    // A pid that now names another process is as dead as one that names none.
    if (!pid || running_wrapper_pid(self)) continue;
    if (self_is_alive(self)) dead.push_back({self, *pid});
  }
  return dead;
}

std::optional<RunningSpine> find_running_spine() {
  for (const auto& entry : home::enumerate_perches()) {
    if (entry.info.state != base::PerchState::Spine) continue;
    auto pid = entry.info.pid.as_number();
    std::error_code ec;
    if (!pid || !fs::exists(home::ready_file_at(entry.dir), ec)) continue;
    // A stale or crafted record may name any process, or another home's Spine.
    if (!is_own_process(*pid, OwnRole::Spine, entry.id)) continue;
    return RunningSpine{entry.id, *pid};
  }
  return std::nullopt;
}

SpineStart ensure_spine(std::string_view id) {
  SpineStart out;
  auto pair = spine_pair_for(id);
  if (!pair) {
    out.error = fmt::format("{} is no valid agent id", id);
    return out;
  }
  out.id = pair->spine_id;
  std::error_code ec;
  fs::create_directories(home::status_dir(), ec);
  // Two starts at once must not start two pairs.
  auto lock = platform::lock_path(home::status_dir() / kSpineBootLock, platform::LockTarget::File,
                                  std::chrono::milliseconds(60000));
  if (!lock) {
    out.kind = SpineStart::Kind::Busy;
    return out;
  }
  if (auto running = find_running_spine()) {
    out.kind = SpineStart::Kind::Running;
    out.id = running->id;
    out.pid = running->pid;
    return out;
  }
  auto pid = spawn_self({"_spine-wrapper", pair->spine_id, pair->touch_id});
  if (!pid) {
    out.error = "it could not be spawned";
    return out;
  }
  out.pid = *pid;
  const auto deadline = platform::steady_now() + kBootWait;
  while (platform::steady_now() < deadline) {
    if (perch_ready(pair->spine_id) && own_pid_of_perch(pair->spine_id, OwnRole::Spine) == *pid) {
      out.kind = SpineStart::Kind::Started;
      return out;
    }
    if (!platform::is_process_alive(*pid)) break;
    std::this_thread::sleep_for(20ms);
  }
  out.error = fmt::format("pid {} did not come up", *pid);
  return out;
}

tl::expected<void, std::string> revive_with_live_revive(std::string_view self_id) {
  platform::ChildSpec spec;
  const fs::path program = platform::program_to_start();
  spec.argv = {platform::utf8_of(program), "live", "revive", std::string(self_id)};
  // As the Self's own session would run it: in its directory, with its session id.
  if (auto file = home::info_file(self_id)) {
    if (auto info = base::read_info_file(*file)) {
      std::error_code ec;
      if (info->cwd && fs::is_directory(platform::path_from_utf8(*info->cwd), ec))
        spec.cwd = platform::path_from_utf8(*info->cwd);
      if (!info->session_id.empty()) {
        spec.env.emplace_back("YAV_SESSION_ID", info->session_id);
      } else {
        spec.env.emplace_back("YAV_SESSION_ID", std::nullopt);
      }
    }
  }
  spec.env.emplace_back(std::string(kSpineReviveEnv), "1");
  spec.env.emplace_back(transport::kHandoffChildEnv, std::nullopt);
  spec.timeout = kReviveLimit;
  auto result = platform::run_captured(spec);
  if (!result) {
    return tl::unexpected(fmt::format("{} could not be started: {}", platform::utf8_of(program),
                                      result.error().message));
  }
  if (result->success()) return {};
  if (result->timed_out) {
    return tl::unexpected(
        fmt::format("it did not finish within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(kReviveLimit).count()));
  }
  std::string why = result->term_signal != 0
                        ? fmt::format("it was ended by signal {}", result->term_signal)
                        : fmt::format("it exited with status {}", result->exit_code);
  if (auto said = last_line(result->err); !said.empty()) why += ": " + said;
  return tl::unexpected(why);
}

std::string revive_failed_notice(std::string_view self_id, std::string_view why) {
  return fmt::format(
      "{}{}-psyche: its wrapper ended without a sign-off and could not be started again ({}). "
      "Your Psyche is down and messages to it wait in its spool: run /live {} in this session "
      "to start it again, or /signoff to end the pair.",
      kPsycheReviveFailedMarker, self_id, why, self_id);
}

std::optional<std::string> handle_spine_message(std::string_view body, const ReviveFn& revive,
                                                std::string* why) {
  auto refuse = [why](std::string_view reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  auto psyche = extract_psyche_dead_id(body);
  if (!psyche || !psyche->ends_with(kPsycheSuffix) || psyche->size() <= kPsycheSuffix.size()) {
    return refuse("not a PSYCHE_DEAD notice of a Psyche");
  }
  const std::string self(psyche->substr(0, psyche->size() - kPsycheSuffix.size()));
  if (!base::validate_id(self)) return refuse("not a PSYCHE_DEAD notice of a Psyche");
  // Look again: a wrapper that signed off removed its pid file, one that was revived or
  // handed over meanwhile runs, and a Self that is gone needs no Psyche.
  auto pid = home::read_wrapper_pid_file(self);
  if (!pid) return refuse("no wrapper pid file (signed off)");
  if (running_wrapper_pid(self)) return refuse("its wrapper runs");
  if (!self_is_alive(self)) return refuse("its Self is gone");
  // A hand-off successor whose pid file is not written yet, or a start under way.
  if (!own_processes(OwnRole::PsycheWrapper, self).empty()) {
    return refuse("another wrapper of it runs");
  }
  if (auto revived = revive(self); !revived) {
    return refuse(fmt::format("{}: {}", kReviveFailedReason, revived.error()));
  }
  return self;
}

std::optional<fs::path> spine_successor(transport::HandoffWatch& watch) {
  if (auto newer = watch.check()) return newer;
  if (!platform::running_program_replaced()) return std::nullopt;
  // An update outside Claude Code's manifest: the file under our own name is the new program.
  fs::path program = platform::program_to_start();
  if (program.empty() || !platform::is_executable_quietly(program)) return std::nullopt;
  return program;
}

void forget_spine(std::string_view spine_id) {
  if (spine_to_bring_back() != spine_id) return;
  std::error_code ec;
  fs::remove(home::status_dir() / kSpineIdFile, ec);
}

std::optional<std::uint32_t> bring_back_spine(std::string_view by) {
  // Most homes never ran a Spine, and a stopped one is forgotten: one read that fails.
  const auto spine_id = spine_to_bring_back();
  if (!spine_id) return std::nullopt;
  // A living Spine holds its run lock; so does a Spine killed a moment ago, until the system
  // has taken it down, which is waited for: this caller may not come again for minutes.
  const fs::path run_lock = home::status_dir() / kSpineRunLock;
  const bool held = !platform::try_lock_existing_file(run_lock);
  if (held) {
    const auto running = find_running_spine();
    if (running && !platform::is_process_ending(running->pid)) return std::nullopt;
  }
  // A boot (or a hand-over, or another caller bringing it back) under way starts its own.
  auto boot = platform::lock_path(home::status_dir() / kSpineBootLock, platform::LockTarget::File,
                                  std::chrono::milliseconds(0));
  if (!boot) return std::nullopt;
  if (held && !platform::lock_path(
                  run_lock, platform::LockTarget::File,
                  std::chrono::duration_cast<std::chrono::milliseconds>(kEndingSpineWait))) {
    return std::nullopt;
  }
  if (find_running_spine()) return std::nullopt;
  // Stopped while we looked.
  if (spine_to_bring_back() != spine_id) return std::nullopt;
  auto pair = spine_pair_for(*spine_id);
  if (!pair) return std::nullopt;
  auto pid = spawn_self({"_spine-wrapper", pair->spine_id, pair->touch_id});
  const SupervisorLog log(*spine_id);
  log.line(pid ? fmt::format("Spine {} had ended without being stopped; {} started it again "
                             "(pid {})",
                             *spine_id, by, *pid)
               : fmt::format("Spine {} had ended without being stopped; {} could not start it "
                             "again",
                             *spine_id, by));
  // The boot lock is held until the new Spine runs (or its start failed), so that callers
  // at the same moment do not start one each.
  if (pid) {
    const auto deadline = platform::steady_now() + kBootWait;
    while (platform::steady_now() < deadline && platform::is_process_alive(*pid)) {
      if (perch_ready(pair->spine_id) && own_pid_of_perch(pair->spine_id, OwnRole::Spine) == *pid) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return pid;
}

int run_boot_spine(std::string_view id) {
  if (!spine_pair_for(id)) {
    base::print(stderr, "INVALID_ID:{} (must match [A-Za-z0-9_-]+)\n", id);
    return 1;
  }
  const SpineStart done = ensure_spine(id);
  switch (done.kind) {
    case SpineStart::Kind::Running:
      base::print("SPINE_RUNNING:{} (pid {}) already supervises this machine; nothing started\n",
                  done.id, done.pid);
      return 0;
    case SpineStart::Kind::Started:
      base::print("SPINE_STARTED:{} (pid {}), watching live Psyches with {}\n", done.id, done.pid,
                  spine_pair_for(id)->touch_id);
      return 0;
    case SpineStart::Kind::Busy:
      base::print(stderr, "SPINE_BUSY:another boot-spine is under way; nothing started\n");
      return 1;
    case SpineStart::Kind::Failed:
      break;
  }
  base::print(stderr, "SPINE_FAILED:{}: {}\n", done.id.empty() ? std::string(id) : done.id,
              done.error);
  return 1;
}

namespace {

// Ends the Touch this Spine started, when it still is that process.
void end_touch(std::optional<std::uint32_t>& touch, std::string_view touch_id) {
  if (touch && is_own_process(*touch, OwnRole::Touch, touch_id)) {
    (void)platform::ask_process_to_end(*touch);
    if (!home::wait_for_end(*touch, platform::steady_now() + kTouchEndGrace) &&
        is_own_process(*touch, OwnRole::Touch, touch_id)) {
      platform::terminate_process(*touch);
    }
  }
  touch.reset();
}

// The hand-over of a Spine to one started from `program`, the pair's Touch included, under
// the boot lock so that nothing else starts a Spine meanwhile. True when this Spine is to
// end now without clean-up: its successor holds the perch (or another Spine does).
bool hand_over(std::string_view spine_id, std::string_view touch_id, const fs::path& program,
               std::optional<platform::PathLock>& alone, std::optional<std::uint32_t>& touch,
               const SupervisorLog& log) {
  auto boot = platform::lock_path(home::status_dir() / kSpineBootLock, platform::LockTarget::File,
                                  std::chrono::milliseconds(10000));
  if (!boot) return false;
  log.line(fmt::format("an update replaced the Spine's program; handing over to {}",
                       platform::utf8_of(program)));
  // The Touch runs the old program too; the successor starts its own.
  end_touch(touch, touch_id);
  alone.reset();
  auto pid =
      spawn_self({"_spine-wrapper", std::string(spine_id), std::string(touch_id)}, program, true);
  if (pid) {
    const auto deadline = platform::steady_now() + kBootWait;
    while (platform::steady_now() < deadline) {
      if (auto running = find_running_spine(); running && running->pid != platform::current_pid()) {
        log.line(fmt::format("Spine {} handed over to pid {}, exiting", spine_id, running->pid));
        return true;
      }
      if (!platform::is_process_alive(*pid)) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  log.line(pid ? fmt::format("the successor (pid {}) did not come up; going on as before", *pid)
               : std::string("the successor could not be started; going on as before"));
  alone = hold_run_lock(kSpineRunLock);
  if (!alone) {
    log.line("another Spine of this home runs now; exiting");
    return true;
  }
  return false;
}

}  // namespace

int run_spine_wrapper(std::string_view spine_id, std::string_view touch_id) {
  if (!base::validate_id(spine_id) || !base::validate_id(touch_id)) {
    base::print(stderr, "INVALID_ID:{} {}\n", spine_id, touch_id);
    return 1;
  }
  platform::StopSignals stop;
  const SupervisorLog log(spine_id);
  auto alone = hold_run_lock(kSpineRunLock);
  if (!alone) {
    log.line(fmt::format("another Spine of this home runs; {} (pid {}) exits", spine_id,
                         platform::current_pid()));
    return 0;
  }
  if (!plant_perch(spine_id, base::PerchState::Spine)) {
    log.line("cannot write the Spine's perch; exiting");
    return 1;
  }
  // Who to bring back should this Spine die without a stop.
  (void)base::atomic_write_string(home::status_dir() / kSpineIdFile, std::string(spine_id));
  auto dir = flat_perch(spine_id);
  log.line(fmt::format("Spine {} up (pid {}, {})", spine_id, platform::current_pid(),
                       platform::utf8_of(platform::program_to_start())));

  std::optional<std::uint32_t> touch;
  auto last_touch_start = platform::steady_now() - 1h;
  auto spool_watch = transport::spool_file_watch(*dir);
  // Whether the Touch still runs is read from /proc (its command line and environment): every
  // few seconds, not on every tick.
  auto last_touch_check = platform::steady_now() - 1h;
  auto last_update_check = platform::steady_now() - 1h;
  // Asks an installed program for its version off this loop; one that never answers is
  // named once here and asked seldom.
  transport::HandoffWatch update_watch([&log](std::string_view line) { log.line(line); });
  auto last_handover_failed = platform::steady_now() - 1h;
  // The dead wrapper each Self was told about, so that it hears of a failed revive once.
  std::map<std::string, std::uint32_t> told_of_failure;
  while (!stop.received() && perch_ready(spine_id)) {
    const auto now = platform::steady_now();
    // An update replaced the program: the revives and the Touch must run the new one.
    if (now - last_update_check >= update_watch.recheck() &&
        now - last_handover_failed >= kHandoverRetry) {
      last_update_check = now;
      if (auto successor = spine_successor(update_watch)) {
        if (hand_over(spine_id, touch_id, *successor, alone, touch, log)) return 0;
        last_handover_failed = platform::steady_now();
        last_touch_check = now - 1h;
        last_touch_start = now - 1h;
      }
    }
    const bool touch_check_due = now - last_touch_check >= kTouchCheck;
    if (touch_check_due) last_touch_check = now;
    if (touch_check_due && now - last_touch_start > 10s &&
        (!touch || !is_own_process(*touch, OwnRole::Touch, touch_id))) {
      // A Touch that outlived an earlier Spine serves this one too.
      touch = own_pid_of_perch(touch_id, OwnRole::Touch);
      if (touch) {
        log.line(fmt::format("Touch {} already runs (pid {})", touch_id, *touch));
      } else {
        touch = spawn_self({"_touch-wrapper", std::string(spine_id), std::string(touch_id)});
        log.line(touch ? fmt::format("Touch {} started (pid {})", touch_id, *touch)
                       : fmt::format("Touch {} could not be started", touch_id));
      }
      last_touch_start = platform::steady_now();
    }
    // The spool is read when a sender marked it, or when its files changed anyway (a sender
    // that died between its row and its marker); an idle Spine only looks at the files.
    if (!transport::has_messages_at(*dir) && !spool_watch.changed()) {
      stop.wait(kSpineTick);
      continue;
    }
    transport::clear_has_messages_at(*dir);
    const auto spool_before = spool_watch.take();
    auto rows = transport::peek_all(*dir);
    if (!rows) spool_watch.reset();
    if (rows && !rows->empty()) {
      std::vector<std::int64_t> ids;
      for (const auto& row : *rows) {
        ids.push_back(row.id);
        std::string why;
        if (auto revived = handle_spine_message(row.body, revive_with_live_revive, &why)) {
          log.line(fmt::format("PSYCHE_DEAD {}-psyche: wrapper revived", *revived));
          told_of_failure.erase(*revived);
          // The Self hears of it once, as a message it need not act on.
          (void)transport::deliver_body(
              *revived, spine_id,
              fmt::format("{}{}-psyche: its wrapper had ended without a sign-off and was started "
                          "again; nothing to do",
                          kPsycheRevivedMarker, *revived));
        } else if (auto psyche = extract_psyche_dead_id(row.body)) {
          log.line(fmt::format("PSYCHE_DEAD {}: not revived: {}", *psyche, why));
          const std::string self(psyche->substr(0, psyche->size() - kPsycheSuffix.size()));
          // A revive that failed leaves the Self without its Psyche: it is told once what
          // went wrong and what to do.
          const auto dead = home::read_wrapper_pid_file(self);
          if (why.starts_with(kReviveFailedReason) && psyche->ends_with(kPsycheSuffix) && dead &&
              told_of_failure[self] != *dead) {
            told_of_failure[self] = *dead;
            auto sent = transport::deliver_body(self, spine_id, revive_failed_notice(self, why));
            log.line(sent ? fmt::format("told {} that its Psyche could not be revived", self)
                          : fmt::format("could not tell {} that its Psyche could not be revived: "
                                        "{}",
                                        self, sent.error().message));
          }
        }
      }
      if (!transport::mark_delivered_at(*dir, ids)) {
        // Left unmarked, the rows are read again on the next tick.
        spool_watch.reset();
        transport::set_has_messages_at(*dir);
      }
    } else if (rows) {
      spool_watch.settle(spool_before);
    }
    stop.wait(kSpineTick);
  }
  // Stopped, or ended in order: nothing brings it back until the next start.
  forget_spine(spine_id);
  home::soft_stop_perch(*dir);
  end_touch(touch, touch_id);
  log.line(fmt::format("Spine {} down", spine_id));
  return 0;
}

int run_touch_wrapper(std::string_view spine_id, std::string_view touch_id,
                      const hooks::SessionCleanup& end_session) {
  if (!base::validate_id(spine_id) || !base::validate_id(touch_id)) {
    base::print(stderr, "INVALID_ID:{} {}\n", spine_id, touch_id);
    return 1;
  }
  platform::StopSignals stop;
  const SupervisorLog log(touch_id);
  auto alone = hold_run_lock(kTouchRunLock);
  if (!alone) {
    log.line(fmt::format("another Touch of this home runs; {} (pid {}) exits", touch_id,
                         platform::current_pid()));
    return 0;
  }
  if (!plant_perch(touch_id, base::PerchState::Touch)) {
    log.line("cannot write the Touch's perch; exiting");
    return 1;
  }
  auto interval = kTouchInterval;
  if (auto text = platform::get_env_nonempty("YAV_TOUCH_INTERVAL_MS")) {
    std::uint32_t ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms > 0) {
      interval = std::chrono::milliseconds(ms);
    }
  }
  // What was reported, so a dead wrapper is reported once (again only after a while).
  std::map<std::string, std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> reported;
  // The sessions already ended, so a clean-up that leaves the perch ready is not run again.
  std::map<std::string, std::uint32_t> ended;
  ClientPrograms client_programs;
  while (!stop.received() && perch_ready(touch_id) && own_pid_of_perch(spine_id, OwnRole::Spine)) {
    // A client that died without its SessionEnd hook (SIGKILL, a crash, the OOM killer):
    // its session ends here as the hook would have ended it, so the Self lists as gone,
    // senders spool, and its wrapper gives the Psyche its final turn.
    for (const EndedClient& gone : scan_ended_clients(&client_programs)) {
      auto done = ended.find(gone.session_id);
      if (done != ended.end() && done->second == gone.client_pid) continue;
      ended[gone.session_id] = gone.client_pid;
      const std::size_t n = end_session ? end_session(gone.session_id, true) : 0;
      log.line(ended_client_line(gone, n));
    }
    for (const DeadPsyche& dead : scan_dead_psyches()) {
      auto seen = reported.find(dead.self_id);
      if (seen != reported.end() && seen->second.first == dead.wrapper_pid &&
          platform::steady_now() - seen->second.second < kReportAgain) {
        continue;
      }
      const std::string notice = fmt::format("{}{}-psyche", kPsycheDeadMarker, dead.self_id);
      (void)transport::deliver_body(spine_id, touch_id, notice);
      reported[dead.self_id] = {dead.wrapper_pid, platform::steady_now()};
      log.line(fmt::format("reported {} (wrapper pid {} gone)", notice, dead.wrapper_pid));
    }
    stop.wait(interval);
  }
  if (auto dir = flat_perch(touch_id)) home::soft_stop_perch(*dir);
  return 0;
}

}  // namespace yav::live
