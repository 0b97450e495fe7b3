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
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "home/perches_stamp.h"
#include "home/soft_stop.h"
#include "home/wrapper_state.h"
#include "live/own_process.h"
#include "live/start.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/path_lock.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/commands.h"
#include "transport/delivery.h"
#include "transport/file_watch.h"
#include "transport/inbox.h"
#include "transport/spool.h"

namespace yav::live {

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
// beside it (two boots at once, a Spine restarted while its Touch still runs) ends at once.
constexpr auto kRunLockWait = 3s;
constexpr std::string_view kSpineRunLock = ".spine.run.lock";
constexpr std::string_view kTouchRunLock = ".touch.run.lock";

std::optional<platform::PathLock> hold_run_lock(std::string_view name) {
  std::error_code ec;
  fs::create_directories(home::status_dir(), ec);
  auto lock =
      platform::lock_path(home::status_dir() / name, platform::LockTarget::File,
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

// One line of a supervisor's log: `<logs_latest>/<id>.log`.
class SupervisorLog {
 public:
  explicit SupervisorLog(std::string_view id)
      : path_(home::logs_latest_dir() / fmt::format("{}.log", id)) {}
  void line(std::string_view text) const {
    std::ofstream out(path_, std::ios::app);
    out << '[' << base::now_local_offset() << "] " << text << '\n';
  }

 private:
  fs::path path_;
};

std::optional<std::uint32_t> spawn_self(const std::vector<std::string>& words) {
  platform::ChildSpec spec;
  spec.argv.push_back(platform::utf8_of(platform::self_executable()));
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  // A supervisor belongs to the home, not to the session or folder that started it. It runs
  // in the home, so a home named relative to the caller's folder is handed on whole.
  std::error_code ec;
  if (fs::is_directory(home::qvl_home(), ec)) spec.cwd = home::qvl_home();
  if (auto named = platform::get_env_nonempty("QVL_HOME")) {
    const fs::path whole = fs::absolute(*named, ec);
    if (!ec) spec.env.emplace_back("QVL_HOME", platform::utf8_of(whole));
  }
  spec.env.emplace_back("YAV_SESSION_ID", std::nullopt);
  spec.env.emplace_back(std::string(kSpineReviveEnv), std::nullopt);
  auto pid = platform::spawn_detached(spec);
  if (!pid) return std::nullopt;
  return *pid;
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
  if (auto parent = base::get_parent_pid_from_info(*dir))
    return platform::is_process_alive(*parent);
  if (auto pid = base::get_pid_from_info(*dir)) return platform::is_process_alive(*pid);
  return true;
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
  auto lock = platform::lock_path(home::status_dir() / ".spine.lock", platform::LockTarget::File,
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

bool revive_with_live_revive(std::string_view self_id) {
  platform::ChildSpec spec;
  spec.argv = {platform::utf8_of(platform::self_executable()), "live", "revive",
               std::string(self_id)};
  // As the Self's own session would run it: in its directory, with its session id.
  if (auto file = home::info_file(self_id)) {
    if (auto info = base::read_info_file(*file)) {
      std::error_code ec;
      if (info->cwd && fs::is_directory(platform::path_from_utf8(*info->cwd), ec)) spec.cwd = platform::path_from_utf8(*info->cwd);
      if (!info->session_id.empty()) {
        spec.env.emplace_back("YAV_SESSION_ID", info->session_id);
      } else {
        spec.env.emplace_back("YAV_SESSION_ID", std::nullopt);
      }
    }
  }
  spec.env.emplace_back(std::string(kSpineReviveEnv), "1");
  spec.timeout = kReviveLimit;
  auto result = platform::run_captured(spec);
  return result && result->success();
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
  if (!revive(self)) return refuse("`live revive` failed");
  return self;
}

int run_boot_spine(std::string_view id) {
  if (!spine_pair_for(id)) {
    fmt::print(stderr, "INVALID_ID:{} (must match [A-Za-z0-9_-]+)\n", id);
    return 1;
  }
  const SpineStart done = ensure_spine(id);
  switch (done.kind) {
    case SpineStart::Kind::Running:
      fmt::print("SPINE_RUNNING:{} (pid {}) already supervises this machine; nothing started\n",
                 done.id, done.pid);
      return 0;
    case SpineStart::Kind::Started:
      fmt::print("SPINE_STARTED:{} (pid {}), watching live Psyches with {}\n", done.id, done.pid,
                 spine_pair_for(id)->touch_id);
      return 0;
    case SpineStart::Kind::Busy:
      fmt::print(stderr, "SPINE_BUSY:another boot-spine is under way; nothing started\n");
      return 1;
    case SpineStart::Kind::Failed:
      break;
  }
  fmt::print(stderr, "SPINE_FAILED:{}: {}\n", done.id.empty() ? std::string(id) : done.id,
             done.error);
  return 1;
}

int run_spine_wrapper(std::string_view spine_id, std::string_view touch_id) {
  if (!base::validate_id(spine_id) || !base::validate_id(touch_id)) {
    fmt::print(stderr, "INVALID_ID:{} {}\n", spine_id, touch_id);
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
  auto dir = flat_perch(spine_id);
  log.line(fmt::format("Spine {} up (pid {})", spine_id, platform::current_pid()));

  std::optional<std::uint32_t> touch;
  auto last_touch_start = platform::steady_now() - 1h;
  auto spool_watch = transport::spool_file_watch(*dir);
  // Whether the Touch still runs is read from /proc (its command line and environment): every
  // few seconds, not on every tick.
  auto last_touch_check = platform::steady_now() - 1h;
  while (!stop.received() && perch_ready(spine_id)) {
    const auto now = platform::steady_now();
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
          // The Self hears of it once, as a message it need not act on.
          (void)transport::deliver_body(
              *revived, spine_id,
              fmt::format("{}{}-psyche: its wrapper had ended without a sign-off and was started "
                          "again; nothing to do",
                          kPsycheRevivedMarker, *revived));
        } else if (auto psyche = extract_psyche_dead_id(row.body)) {
          log.line(fmt::format("PSYCHE_DEAD {}: not revived: {}", *psyche, why));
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
  home::soft_stop_perch(*dir);
  if (touch && is_own_process(*touch, OwnRole::Touch, touch_id)) {
    (void)platform::ask_process_to_end(*touch);
  }
  log.line(fmt::format("Spine {} down", spine_id));
  return 0;
}

int run_touch_wrapper(std::string_view spine_id, std::string_view touch_id) {
  if (!base::validate_id(spine_id) || !base::validate_id(touch_id)) {
    fmt::print(stderr, "INVALID_ID:{} {}\n", spine_id, touch_id);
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
  while (!stop.received() && perch_ready(touch_id) && own_pid_of_perch(spine_id, OwnRole::Spine)) {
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
