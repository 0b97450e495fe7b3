#include "live/start.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/agent_ids.h"
#include "base/atomic_write.h"
#include "base/event_escape.h"
#include "base/parent_process.h"
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/shell_command.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/own_process.h"
#include "home/perch_paths.h"
#include "home/perches_stamp.h"
#include "home/psyche_failure.h"
#include "home/psyche_status.h"
#include "home/soft_stop.h"
#include "hooks/perch_lookup.h"
#include "hooks/sync_prompt.h"
#include "live/project_claude.h"
#include "live/spine.h"
#include "live/start_lock.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "platform/file_clock.h"
#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/local_time.h"
#include "platform/path_lock.h"
#include "platform/process.h"
#include "platform/program_to_start.h"
#include "platform/safe_file.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "store/sessions_log.h"
#include "store/tracked_identity.h"
#include "transport/commands.h"
#include "transport/delivery.h"
#include "transport/poll_listener.h"

namespace yav::live {

using home::OwnRole;
using home::wait_for_end;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void put_text(std::FILE* stream, std::string_view text) {
  (void)platform::write_text(stream, text);
  (void)platform::flush_text(stream);
}

int fail_start(std::string_view line) {
  put_text(stderr, fmt::format("{}\n", line));
  return 1;
}

// How long a revive lets the old wrapper finish on its own before it asks, then forces, it
// to end: it notices its missing `ready` marker at its next pass, unless a Claude turn
// holds it.
constexpr std::chrono::seconds kWrapperEndGrace{10};
constexpr std::chrono::seconds kReviveTermGrace{5};
// Longer than one whole start (a revive's stop, the spawn, the 20-s wait for the session id).
constexpr std::chrono::milliseconds kStartLockWait{90'000};

std::optional<std::string> current_dir_text() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return std::nullopt;
  return home::to_forward_slash(here);
}

// Writes a perch's record, then its `ready` marker: the perch is reachable once both are there.
tl::expected<void, std::string> write_record_and_ready(const fs::path& dir,
                                                       const base::InfoJson& info) {
  if (auto r = home::write_perch_record(home::info_file_at(dir), base::write_info_json(info)); !r) {
    return tl::unexpected(r.error().message());
  }
  if (auto r = home::mark_perch_ready(dir); !r) {
    return tl::unexpected(r.error().message());
  }
  return {};
}

// A perch's directory (with its inbox) made, and its record locked and read: what a start
// rewrites the record from.
struct LockedRecord {
  fs::path dir;
  home::RecordLock lock;
  tl::expected<base::InfoJson, base::JsonError> prior;
};

tl::expected<LockedRecord, std::string> lock_perch_record(const home::PathResult& dir) {
  if (!dir) return tl::unexpected(dir.error().message());
  std::error_code ec;
  fs::create_directories(home::inbox_dir_at(*dir), ec);
  if (ec) return tl::unexpected(fmt::format("{}: {}", platform::utf8_of(*dir), ec.message()));
  auto lock = home::lock_record(home::info_file_at(*dir));
  if (!lock) return tl::unexpected(lock.error().message());
  return LockedRecord{*dir, std::move(*lock), base::read_info_file(home::info_file_at(*dir))};
}

// How long a Self perch bound by a start counts as taken while its listener is not up yet:
// the start itself (a wait on the start lock, the wrapper's start) and the model's turn that
// arms the listener.
constexpr std::chrono::seconds kFreshBind{120};
// How far ahead of the clock a record just written may be dated (time stamps coarser than
// the clock, a file system on another machine).
constexpr std::chrono::seconds kClockSkew{5};

// Whether the live record in `dir` was written by a start (or its session) moments ago and
// the perch is still reachable: what another session's start must not take over. A record
// dated further ahead than the skew (a clock set back, a copied home) was not written
// moments ago.
bool bound_moments_ago(const fs::path& dir, const base::InfoJson& prior,
                       const platform::FileClock& clock = platform::real_file_clock()) {
  if (prior.state != base::PerchState::Live) return false;
  std::error_code ec;
  if (!fs::exists(home::ready_file_at(dir), ec)) return false;
  const platform::FileIdentity record = clock.identity(home::info_file_at(dir));
  if (!record.exists || !record.regular) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(record.mtime_ns)));
  const auto age = clock.now() - modified;
  return age > -kClockSkew && age < kFreshBind;
}

}  // namespace

tl::expected<void, std::string> bind_self_perch(std::string_view self_id,
                                                std::optional<std::uint32_t> claude_pid,
                                                bool revive) {
  // What the caller can do instead: a revive wants this agent, a start may take another.
  const std::string_view advice = revive ? "revive it from that session, or sign it off there first"
                                         : "pick another id or fork it";
  auto record = lock_perch_record(home::perch_dir(self_id));
  if (!record) return tl::unexpected(record.error());
  const auto& prior = record->prior;

  base::PidValue pid = base::PidValue::text("BUSY");
  if (prior) {
    if (auto n = prior->pid.as_number(); n && platform::is_process_alive(*n) &&
                                         home::is_own_process(*n, OwnRole::Listener, self_id)) {
      // Another session's running listener: taking the perch over would split its messages.
      if (prior->parent_pid && platform::is_process_alive(*prior->parent_pid) &&
          prior->parent_pid != claude_pid) {
        return tl::unexpected(fmt::format(
            "ALREADY_LIVE:{} is listening in another Claude Code session (listener pid {}); {}",
            self_id, *n, advice));
      }
      pid = prior->pid;
    } else if (!n && bound_moments_ago(record->dir, *prior) && prior->parent_pid &&
               prior->parent_pid != claude_pid && platform::is_process_alive(*prior->parent_pid)) {
      // Another session's start bound the perch and its listener is not up yet: taking the
      // perch now would leave that session believing it is this agent, and deaf.
      return tl::unexpected(fmt::format(
          "ALREADY_LIVE:{} was started moments ago in another Claude Code session (pid {}), "
          "whose listener is starting; {}",
          self_id, *prior->parent_pid, advice));
    }
  }
  std::string session_id;
  if (auto env = platform::get_env_nonempty("YAV_SESSION_ID")) {
    session_id = *env;
  } else if (prior && !prior->session_id.empty()) {
    session_id = prior->session_id;
  } else {
    session_id = home::generate_session_id();
  }
  auto info =
      base::InfoJson::make(std::string(self_id), prior ? prior->mode : "listen", 0, session_id,
                           base::PerchState::Live, claude_pid, current_dir_text());
  info.pid = pid;
  if (prior) {
    info.agent_id = prior->agent_id;
    info.project_history = prior->project_history;
  }
  return write_record_and_ready(record->dir, info);
}

namespace {

// The Psyche perch nested under its Self, ready before the wrapper starts: the wrapper's
// loop ends at once on a perch without `ready`, and its inner poll is what listens here.
tl::expected<void, std::string> make_psyche_perch_ready(std::string_view self_id,
                                                        std::string_view psyche_id) {
  auto record = lock_perch_record(home::nested_perch_dir(self_id, psyche_id));
  if (!record) return tl::unexpected(record.error());
  const auto& prior = record->prior;
  auto info = base::InfoJson::make(
      std::string(psyche_id), "listen", 0,
      prior && !prior->session_id.empty() ? prior->session_id : home::generate_session_id(),
      base::PerchState::Psyche, std::nullopt, std::nullopt);
  // No listener yet: the wrapper's inner poll records its own pid when it starts.
  info.pid = base::PidValue::text("BUSY");
  info.parent_id = std::string(self_id);
  if (prior) {
    info.cwd = prior->cwd;
    info.agent_id = prior->agent_id;
    info.project_history = prior->project_history;
  }
  return write_record_and_ready(record->dir, info);
}

// A state record left by an earlier session would hand the wait below that session's id
// for the new boot row: a cold start begins without one (nested and former flat place).
void remove_stale_wrapper_state(std::string_view self_id, std::string_view psyche_id) {
  std::error_code ec;
  if (auto nested = home::wrapper_state_path_at(self_id, psyche_id)) fs::remove(*nested, ec);
  if (auto flat = home::perch_dir(psyche_id)) fs::remove(*flat / home::kWrapperStateFile, ec);
}

// Ends the agent's running wrappers for a revive: with its perch no longer ready an inner
// poll returns and the wrapper leaves its loop; one held in a long turn is asked, then made,
// to end. Each pid is checked again before it is signalled.
void stop_wrappers(std::string_view self_id, std::string_view psyche_id,
                   const std::vector<std::uint32_t>& pids) {
  if (pids.empty()) return;
  if (auto dir = home::nested_perch_dir(self_id, psyche_id)) home::soft_stop_perch(*dir);
  auto still_running = [&](std::uint32_t pid) {
    return is_own_process(pid, OwnRole::PsycheWrapper, self_id);
  };
  auto wait_all = [&](Clock::time_point deadline) {
    std::vector<std::uint32_t> left;
    for (std::uint32_t pid : pids) {
      if (!wait_for_end(pid, deadline) && still_running(pid)) left.push_back(pid);
    }
    return left;
  };
  auto left = wait_all(Clock::now() + kWrapperEndGrace);
  for (std::uint32_t pid : left) platform::ask_process_to_end(pid);
  for (std::uint32_t pid : left) {
    if (!wait_for_end(pid, Clock::now() + kReviveTermGrace) && still_running(pid)) {
      platform::terminate_process(pid);
    }
  }
}

std::string utc_file_stamp(std::int64_t unix_seconds) {
  const auto at = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(at - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

struct SpawnedWrapper {
  std::uint32_t pid = 0;
  std::uint32_t gen = 0;
  std::string session_name;
};

tl::expected<SpawnedWrapper, std::string> spawn_wrapper(const StartRequest& request,
                                                        std::string_view psyche_id) {
  const std::string& self_id = request.id;
  remove_stale_wrapper_state(self_id, psyche_id);
  // The log of the wrapper before this one goes to the agent's archive; the new wrapper
  // starts an empty one.
  if (auto log = home::psyche_wrapper_log_file(self_id)) {
    relocate_log_file(*log, home::logs_archive_dir() / platform::path_from_utf8(self_id),
                      fmt::format("psyche-wrapper-{}.log", utc_file_stamp(platform::unix_now())));
  }
  auto previous = home::read_psyche_status(self_id);
  SpawnedWrapper out;
  out.gen = previous ? previous->generation + 1 : 1;
  out.session_name = wrapper_session_name(psyche_id, out.gen, platform::wall_now());
  platform::ChildSpec spec;
  spec.argv.push_back(platform::utf8_of(platform::program_to_start()));
  for (auto& word : wrapper_arguments(self_id, request.period.value_or(kDefaultPulsePeriod),
                                      out.gen, out.session_name, request.pulse_psyche)) {
    spec.argv.push_back(std::move(word));
  }
  spec.env.emplace_back(std::string(kWrapperNewPairEnv),
                        request.revive ? std::nullopt : std::optional<std::string>("1"));
  auto pid = platform::spawn_detached(spec);
  if (!pid) return tl::unexpected(pid.error().message);
  out.pid = *pid;
  if (auto file = home::psyche_wrapper_pid_file(self_id)) {
    if (auto r = base::atomic_write_string(*file, std::to_string(out.pid)); !r) {
      put_text(stderr,
               fmt::format("WARNING: could not write the wrapper pid file {} (continuing)\n",
                           r.error().message()));
    }
  }
  return out;
}

// What the start says of the Spine: a line when it started one, a warning on standard error
// when none runs; nothing when one already ran.
std::string spine_line(const SpineStart& spine) {
  switch (spine.kind) {
    case SpineStart::Kind::Running:
      return {};
    case SpineStart::Kind::Started:
      return fmt::format(
          "SPINE_STARTED:{} (pid {}): a Psyche wrapper of this home that ends without a "
          "sign-off is started again\n",
          spine.id, spine.pid);
    case SpineStart::Kind::Busy:
      put_text(stderr,
               "WARNING: another start is booting the Spine; this one did not wait for it "
               "(continuing)\n");
      return {};
    case SpineStart::Kind::Failed:
      break;
  }
  put_text(stderr, fmt::format("WARNING: the Spine could not be started ({}), so a Psyche wrapper "
                               "that dies is not started again; try `{}` (continuing)\n",
                               spine.error,
                               base::shell_command(platform::program_to_start(),
                                                   {"live", "boot-spine", kDefaultSpineName})));
  return {};
}

// The listener the model arms, unless the Self's listener already runs: a second one would
// take messages from the first.
std::string listener_line(std::string_view self_id) {
  if (auto dir = home::perch_dir(self_id)) {
    if (auto pids = transport::perch_listener_pids(self_id, *dir); !pids.empty()) {
      return fmt::format(
          "Your listener is already running (pid {}): messages reach you; do not start "
          "another.\n",
          pids.front());
    }
  }
  return fmt::format(
      "Now start your listener: run this command with the Monitor tool (description "
      "\"qvl event\", timeout_ms 600000), and run it again whenever the Monitor ends:\n{}\n",
      listener_command(platform::program_to_start(), self_id));
}

// What a start outside Claude Code says: nobody hears the Self, and its pair lasts as long as
// the process on its record (`owner`, the nearest ancestor), as a session's pair lasts as long
// as its Claude Code process.
std::string unowned_start_warning(std::string_view self_id, std::optional<std::uint32_t> owner) {
  const std::string ends =
      fmt::format("`{}` or `{}` ends it",
                  base::shell_command(platform::program_to_start(), {"live", "signoff", self_id}),
                  base::shell_command(platform::program_to_start(), {"live", "stop", self_id}));
  std::string lasts;
  if (owner) {
    const auto row = platform::read_process(*owner);
    lasts = fmt::format(
        "the pair lasts as long as the process that started it (pid {}{}) runs, or until {}",
        *owner, row && !row->name.empty() ? ", " + row->name : std::string(), ends);
  } else {
    lasts = fmt::format("the pair runs until {}", ends);
  }
  return fmt::format(
      "WARNING: no Claude Code session owns {}: `live start` ran outside Claude "
      "Code, so no model hears its messages; {}\n",
      self_id, lasts);
}

}  // namespace

std::optional<std::string> session_self(std::string_view self_id,
                                        std::optional<std::uint32_t> claude_pid) {
  const auto session = platform::get_env_nonempty("YAV_SESSION_ID");
  // Outside Claude Code the parent is a shell or a script, which may start several agents.
  const std::uint32_t owner =
      claude_pid && base::is_claude_code_process(*claude_pid) ? *claude_pid : std::uint32_t{0};
  if (!session && owner == 0) return std::nullopt;
  for (const auto& perch : hooks::list_self_perches()) {
    if (perch.id == self_id || perch.info.state != base::PerchState::Live) continue;
    if ((session && perch.info.session_id == *session) ||
        (owner != 0 && perch.info.parent_pid == owner)) {
      return perch.id;
    }
  }
  return std::nullopt;
}

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id,
                                   const home::WrapperStateWait& wait) {
  const auto status = home::read_psyche_status(self_id);
  const std::uint32_t generation = status ? status->generation : 1;
  if (auto sealed = store::seal_and_rotate(self_id, generation); !sealed) {
    put_text(stderr,
             fmt::format("WARNING: sessions log seal failed for {} gen {}: {} (continuing)\n",
                         self_id, generation, sealed.error().display()));
  }
  auto state = home::wait_for_wrapper_state(self_id, psyche_id, "boot", wait);
  if (!state) return;
  if (auto appended = store::append_session_entry(self_id, state->session_uuid, "boot");
      !appended) {
    put_text(stderr,
             fmt::format("WARNING: sessions log boot append failed for {}: {} (continuing)\n",
                         self_id, appended.error().display()));
  }
  (void)store::bump_tracked_agent_info(self_id, "boot", {}, "");
}

void relocate_log_file(const fs::path& source, const fs::path& destination_dir,
                       std::string_view file_name) {
  auto status = platform::status_of(source, platform::Links::Refuse);
  if (!status || status->kind != platform::FileKind::Regular || status->size == 0) return;
  std::error_code ec;
  fs::create_directories(destination_dir, ec);
  auto in = platform::open_regular_file(source, platform::Links::Refuse);
  if (!in) return;
  const fs::path target = destination_dir / platform::path_from_utf8(file_name);
  fs::path temporary = target;
  temporary += ".tmp";
  auto out = platform::create_fresh_file(temporary, 0644);
  if (!out) return;
  char buffer[65536];
  for (;;) {
    auto n = platform::read_some(in->get(), buffer, sizeof buffer);
    if (!n || (*n > 0 && !platform::write_exactly(out->get(), std::string_view(buffer, *n)))) {
      out->reset();
      fs::remove(temporary, ec);
      return;
    }
    if (*n == 0) break;
  }
  out->reset();
  if (!platform::replace_file(temporary, target)) {
    fs::remove(temporary, ec);
    return;
  }
  // Emptied in place, never through a link planted since.
  (void)platform::open_file(
      source, {.write = true, .truncate = true, .no_follow = true, .non_blocking = true});
}

std::string wrapper_session_name(std::string_view psyche_id, std::uint32_t gen,
                                 std::chrono::system_clock::time_point at) {
  const platform::LocalTime local =
      platform::local_time(std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count());
  return fmt::format("{}-{}-{:02}-{:02}", psyche_id, gen, local.hour, local.minute);
}

std::vector<std::string> wrapper_arguments(std::string_view self_id, std::uint64_t period,
                                           std::uint32_t gen, std::string_view session_name,
                                           bool pulse_psyche) {
  return {"_psyche-wrapper",   std::string(self_id),      std::to_string(period),
          std::to_string(gen), std::string(session_name), pulse_psyche ? "1" : "0"};
}

std::string compose_latent_signoff(std::string_view self_id, std::string_view written_at,
                                   std::string_view path, std::string_view content) {
  return fmt::format(
      "<EVENT type=\"latent signoff\" from=\"{}\" written_at=\"{}\" cleared_from=\"{}\">{}"
      "</EVENT>",
      base::event_attr_escape(self_id), base::event_attr_escape(written_at),
      base::event_attr_escape(path), base::event_body_escape(content));
}

bool forward_latent_signoff(std::string_view self_id, const fs::path& project) {
  auto dir = own_claude_dir(project);
  if (!dir) return false;
  const fs::path file = *dir / platform::path_from_utf8(fmt::format("{}-signoff.md", self_id));
  auto status = platform::status_of(file, platform::Links::Refuse);
  if (!status || status->kind != platform::FileKind::Regular) return false;
  auto content = base::read_file(file, platform::Links::Refuse);
  if (!content) return false;
  const std::string text = base::decode_lossy(*content);
  if (base::trim_white_space(text).empty()) return false;
  const std::string envelope = compose_latent_signoff(
      self_id, base::format_local_offset_at(status->modified), home::to_forward_slash(file), text);
  auto sent = transport::deliver_body_anonymous(fmt::format("{}-psyche", self_id), envelope);
  if (!sent) {
    put_text(stderr,
             fmt::format("WARNING: could not forward the earlier sign-off {}: {} (continuing)\n",
                         home::to_forward_slash(file), sent.error().message));
    return false;
  }
  return true;
}

std::optional<std::uint32_t> running_wrapper_pid(std::string_view self_id) {
  auto pid = home::read_wrapper_pid_file(self_id);
  // A pid file outlives its wrapper; the number may name another process by now, or the
  // wrapper of another home's agent of the same id.
  if (!pid || !is_own_process(*pid, OwnRole::PsycheWrapper, self_id)) return std::nullopt;
  return pid;
}

tl::expected<platform::PathLock, std::string> lock_agent_start(std::string_view self_id) {
  std::error_code ec;
  fs::create_directories(home::status_dir(), ec);
  auto lock = platform::lock_path(agent_start_lock_file(self_id), platform::LockTarget::File,
                                  kStartLockWait);
  if (!lock) {
    return tl::unexpected(lock.error() == ETIMEDOUT
                              ? std::string("another start of this agent is still under way")
                              : std::string(std::strerror(lock.error())));
  }
  return std::move(*lock);
}

std::string listener_command(const fs::path& exe, std::string_view self_id) {
  return transport::live_listener_command(exe, self_id);
}

int run_live_start(const StartRequest& request) {
  const std::string& self_id = request.id;
  if (auto ok = base::validate_id(self_id); !ok) {
    return fail_start(fmt::format("INVALID_ID:{}", ok.error().message()));
  }
  if (base::classify(self_id) != base::PerchKind::Self_) {
    return fail_start(fmt::format(
        "INVALID_ID:{} names a Psyche, worker, Spine or Touch perch, not a live agent", self_id));
  }
  const std::string psyche_id = self_id + "-psyche";
  // The Spine revives a Psyche from outside its Self's session.
  const bool by_spine =
      request.revive && platform::get_env_nonempty(std::string(kSpineReviveEnv)).has_value();
  std::error_code ec;
  const fs::path project = fs::current_path(ec);
  std::optional<fs::path> claude_dir;
  if (!ec) {
    claude_dir = own_claude_dir(project);
    if (!claude_dir) {
      put_text(stderr, linked_claude_warning(project,
                                             "the start is not recorded in its LIVE_AGENT_IDS.json "
                                             "and no earlier sign-off there is forwarded"));
    }
  }
  // The Self's Claude Code process on record stays its owner when the Spine revives, or the
  // Self would be judged by the Spine's life.
  std::optional<std::uint32_t> claude_pid = base::get_parent_pid();
  if (by_spine) {
    if (auto dir = home::perch_dir(self_id)) {
      if (auto owner = base::get_parent_pid_from_info(*dir)) claude_pid = owner;
    }
  }
  // Said once the pair runs: a refused start or revive prints its refusal alone.
  const bool unowned = !by_spine && (!claude_pid || !base::is_claude_code_process(*claude_pid));

  if (!by_spine) {
    if (auto other = session_self(self_id, claude_pid)) {
      return fail_start(fmt::format(
          "START_FAILED:{}: this session is already the live agent {}; one session is one "
          "agent: sign {} off first (/signoff), or start {} in another Claude Code session",
          self_id, *other, *other, self_id));
    }
  }

  std::string answer;
  {
    auto held = lock_agent_start(self_id);
    if (!held) return fail_start(fmt::format("START_BUSY:{}: {}", self_id, held.error()));
    if (auto bound = bind_self_perch(self_id, claude_pid, request.revive); !bound) {
      return fail_start(bound.error().starts_with("ALREADY_LIVE:")
                            ? bound.error()
                            : fmt::format("START_FAILED:{}: {}", self_id, bound.error()));
    }
    if (std::size_t n = home::sweep_own_orphaned_workers(self_id); n > 0) {
      put_text(stderr, fmt::format("cleaned {} orphaned worker perches\n", n));
    }

    auto running = running_wrapper_pid(self_id);
    // A revive ends every wrapper of the agent (a leftover without a pid file too), except
    // that the Spine's revive keeps one that came back meanwhile.
    if (request.revive && !(by_spine && running)) {
      std::vector<std::uint32_t> wrappers = own_processes(OwnRole::PsycheWrapper, self_id);
      if (running && std::find(wrappers.begin(), wrappers.end(), *running) == wrappers.end()) {
        wrappers.push_back(*running);
      }
      stop_wrappers(self_id, psyche_id, wrappers);
      running.reset();
    }
    if (running) {
      // One wrapper per pair: a second would poll the same Psyche perch.
      if (auto ready = make_psyche_perch_ready(self_id, psyche_id); !ready) {
        return fail_start(fmt::format("START_FAILED:{}: {}", self_id, ready.error()));
      }
      answer = fmt::format("LIVE:{} (its Psyche is already running: wrapper pid {})\n", self_id,
                           *running);
    } else {
      if (claude_dir) forward_latent_signoff(self_id, project);
      if (auto ready = make_psyche_perch_ready(self_id, psyche_id); !ready) {
        return fail_start(fmt::format("START_FAILED:{}: {}", self_id, ready.error()));
      }
      auto spawned = spawn_wrapper(request, psyche_id);
      if (!spawned) {
        return fail_start(
            fmt::format("START_FAILED:{}: the Psyche wrapper could not be started: {}", self_id,
                        spawned.error()));
      }
      emit_boot_trigger_after_spawn(self_id, psyche_id);
      // The new generation is recorded once the previous one is sealed under its own number.
      (void)home::write_psyche_status(
          self_id, home::PsycheStatus{spawned->gen, spawned->session_name, base::now_iso_utc()});
      // The wrapper runs `claude` as found on PATH, by the spawners' rule: without one the
      // Psyche cannot start, and the answer says so with the reason the list will give.
      if (auto missing = platform::program_not_found("claude")) {
        answer = fmt::format(
            "LIVE:{} (Psyche {} cannot start: {}; wrapper pid {}, generation {})\n", self_id,
            psyche_id, home::failure_reason_line(missing->message), spawned->pid, spawned->gen);
      } else {
        answer = fmt::format("LIVE:{} (Psyche {} started: wrapper pid {}, generation {})\n",
                             self_id, psyche_id, spawned->pid, spawned->gen);
      }
    }
  }
  // Only a start that succeeded is the project's agent last started (or revived).
  if (claude_dir) {
    base::bump(*claude_dir / "LIVE_AGENT_IDS.json", self_id,
               request.revive ? base::BumpKind::Revive : base::BumpKind::Start);
  }
  if (unowned) put_text(stderr, unowned_start_warning(self_id, claude_pid));
  // The Spine brings back a wrapper that dies; the Spine's own revive needs no other.
  if (!by_spine) answer += spine_line(ensure_spine(kDefaultSpineName));
  (void)hooks::deliver_sync_prompt_to_perch(self_id);
  answer += listener_line(self_id);
  put_text(stdout, answer);
  return 0;
}

}  // namespace yav::live
