#include "wrapper/psyche_wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/shell_command.h"
#include "base/perch_record.h"
#include "base/terminal.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_paths.h"
#include "home/psyche_failure.h"
#include "home/psyche_status.h"
#include "home/soft_stop.h"
#include "home/wrapper_state.h"
#include "live/init_signoff.h"
#include "live/signoff_token.h"
#include "live/start_lock.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/program_to_start.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "store/sessions_log.h"
#include "store/stamp.h"
#include "store/tracked_identity.h"
#include "store/worktree.h"
#include "transport/delivery.h"
#include "transport/event_line.h"
#include "transport/handoff.h"
#include "transport/poll_listener.h"
#include "transport/spool.h"
#include "wrapper/direct_commune.h"
#include "wrapper/direct_write_guard.h"
#include "wrapper/envelope_predicates.h"
#include "wrapper/orphan_wake.h"
#include "wrapper/prompt.h"
#include "wrapper/psyche_instructions.h"
#include "wrapper/reply_target.h"
#include "wrapper/reply_text.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kMaxConsecutiveEmpty = 3;
// How long the wrapper waits after a poll that could not mark a message in its spool.
constexpr std::chrono::seconds kSpoolMarkFailedPause{10};
// A hand-off that met a start of its agent under way tries again this soon.
constexpr std::chrono::seconds kHandoffLockedRetry{5};
constexpr auto kRefreshAge = seconds(86400);

template <typename Duration>
Duration env_duration(const char* name, Duration fallback) {
  auto text = platform::get_env_nonempty(name);
  if (!text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0') return fallback;
  return Duration(static_cast<typename Duration::rep>(value));
}

void cap(std::string& text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
}

// The arguments every Psyche turn shares after the session option.
std::vector<std::string> turn_flags() {
  return {"--model", "sonnet", "--fallback-model", "opus", "--effort", "medium",
          "--dangerously-skip-permissions", "--disable-slash-commands", "--tools",
          "Read,Edit,Write"};
}

std::string error_text(const std::string& raw) {
  return std::string(base::trim_white_space(base::strip_ansi(base::decode_lossy(raw))));
}

fs::path in_flight_file(const std::string& self_id) {
  auto perch = home::nested_perch_dir(self_id, self_id + "-psyche");
  return perch ? *perch / kInFlightFile : fs::path();
}

// Why a Claude run did not end well, in one line: its own first word on standard error
// when it said something, else how it ended.
std::optional<std::string> turn_failure(
    const tl::expected<platform::ChildResult, platform::SpawnError>& ran,
    std::chrono::seconds limit) {
  if (!ran) return ran.error().message;
  if (ran->timed_out) return fmt::format("no answer within {}s", limit.count());
  if (ran->success()) return std::nullopt;
  const std::string said = error_text(ran->err);
  if (!said.empty()) return home::failure_reason_line(said);
  if (ran->term_signal != 0) return fmt::format("ended by signal {}", ran->term_signal);
  return fmt::format("exited with status {}", ran->exit_code);
}

}  // namespace

WrapperLimits WrapperLimits::from_env() {
  WrapperLimits l;
  l.turn = env_duration("YAV_WRAPPER_TURN_LIMIT_SECS", l.turn);
  l.poll_margin = env_duration("YAV_WRAPPER_POLL_MARGIN_SECS", l.poll_margin);
  l.orphan_cadence = env_duration("YAV_WRAPPER_ORPHAN_CADENCE_SECS", l.orphan_cadence);
  l.echo = env_duration("YAV_WRAPPER_ECHO_LIMIT_SECS", l.echo);
  l.grace = env_duration("YAV_WRAPPER_GRACE_MS", l.grace);
  l.self_start = env_duration("YAV_WRAPPER_SELF_START_SECS", l.self_start);
  l.handoff_retry = env_duration("YAV_WRAPPER_HANDOFF_RETRY_SECS", l.handoff_retry);
  if (l.orphan_cadence < seconds(1)) l.orphan_cadence = seconds(1);
  return l;
}

WrapperServices WrapperServices::real() {
  WrapperServices s;
  s.steady_now = [] { return platform::steady_now(); };
  s.run = [](const platform::ChildSpec& spec) { return platform::run_captured(spec); };
  s.spawn_detached = [](const platform::ChildSpec& spec) { return platform::spawn_detached(spec); };
  s.handoff_available = [] { return transport::handoff_available(); };
  s.deliver = [](std::string_view target, std::string_view from, std::string_view body) {
    return transport::deliver_body(target, from, body).has_value();
  };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.new_session_id = random_uuid_v4;
  s.exit_process = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return s;
}

std::string random_uuid_v4() {
  std::random_device rd;
  std::uint8_t b[16];
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rd());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
      b[14], b[15]);
}

bool is_pulse_trigger(std::string_view line) {
  return base::trim_white_space(line).substr(0, 13) == "PULSE_TRIGGER";
}

std::vector<std::string> message_lines(std::string_view output) {
  std::vector<std::string> first;
  std::vector<std::string> last;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::trim_white_space(line).empty()) continue;
    auto drop = parse_file_drop_event(line);
    const bool signoff = is_init_signoff_envelope(line) || (drop && drop->kind == "signoff");
    (signoff ? last : first).emplace_back(line);
  }
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

PsycheWrapper::PsycheWrapper(WrapperConfig config, WrapperServices services,
                             WrapperLimits limits)
    : config_(std::move(config)),
      services_(std::move(services)),
      limits_(limits),
      log_(config_.log_path),
      psyche_id_(config_.self_id + "-psyche"),
      in_flight_(in_flight_file(config_.self_id),
                 [this](std::string_view line) { log_.log(line); }),
      gen_(config_.gen),
      pulse_psyche_(config_.pulse_psyche) {
  started_ = services_.steady_now();
  last_fresh_launch_ = started_;
  gen_start_epoch_ = std::max<std::int64_t>(platform::unix_now(), 0);
  if (config_.handoff_start) {
    // Only a successor takes a record over: one left by an earlier session must never give
    // a cold start (and the boot row `live start` writes) a dead session id.
    auto path = home::wrapper_state_path_resolved(config_.self_id, psyche_id_);
    if (path) {
      if (auto state = home::load_and_delete(*path)) {
        session_uuid_ = state->session_uuid;
        gen_ = state->gen;
        pulse_psyche_ = state->pulse_psyche;
        last_fresh_launch_ = epoch_to_instant(state->last_fresh_launch_epoch);
        if (state->gen_start_epoch) gen_start_epoch_ = *state->gen_start_epoch;
        hydrated_ = true;
        publish_state();
      }
    }
  }
}

// The record's clock conversions, on the wrapper's own monotonic clock.
std::int64_t PsycheWrapper::instant_to_epoch(std::chrono::steady_clock::time_point at) const {
  const auto elapsed = std::chrono::duration_cast<seconds>(services_.steady_now() - at).count();
  return std::max<std::int64_t>(platform::unix_now(), 0) - elapsed;
}

std::chrono::steady_clock::time_point PsycheWrapper::epoch_to_instant(std::int64_t epoch) const {
  const auto now = services_.steady_now();
  const std::int64_t age = std::max<std::int64_t>(platform::unix_now(), 0) - epoch;
  // Never in the future; nothing older than a few years needs telling apart (and nanosecond
  // time points overflow some 290 years away).
  if (age <= 0) return now;
  return now - seconds(std::min<std::int64_t>(age, 100LL * 365 * 86400));
}

void PsycheWrapper::publish_state() {
  home::WrapperHandoffState state{session_uuid_, gen_, instant_to_epoch(last_fresh_launch_),
                                  pulse_psyche_, gen_start_epoch_};
  if (auto r = home::write_wrapper_state_at(config_.self_id, psyche_id_, state); !r) {
    log_.log(fmt::format("wrapper-state write failed: {}", r.error().message()));
  }
}

std::string PsycheWrapper::timestamp() const { return base::format_timestamp(); }

std::string PsycheWrapper::turn_time() { return base::now_local_offset(); }

// ---------------------------------------------------------------------------------------------
// Children

tl::expected<platform::ChildResult, platform::SpawnError> PsycheWrapper::run_child(
    const platform::ChildSpec& spec) const {
  // Bounded while it is read, not only afterwards.
  platform::ChildSpec limited = spec;
  limited.output_limit = limits_.output_cap;
  auto ran = services_.run(limited);
  if (ran && ran->inside_host_job && !told_inside_host_job_) {
    told_inside_host_job_ = true;
    log_.log("the job this wrapper runs in forbids breaking away: its children were started "
             "inside it, and end whenever that job is ended");
  }
  if (ran) {
    cap(ran->out, limits_.output_cap);
    cap(ran->err, limits_.output_cap);
  }
  return ran;
}

platform::ChildSpec PsycheWrapper::claude_spec(std::vector<std::string> args,
                                               std::string input) const {
  platform::ChildSpec spec;
  spec.argv.push_back(cli_binary_);
  for (auto& a : args) spec.argv.push_back(std::move(a));
  for (auto& a : turn_flags()) spec.argv.push_back(std::move(a));
  spec.cwd = home::psyche_dir();
  // The Self's session id must not leak into the Psyche's; the plugin's hooks stay quiet in
  // a Psyche session.
  spec.env.emplace_back("YAV_SESSION_ID", std::nullopt);
  spec.env.emplace_back("YAV_PSYCHE_WRAPPER", "1");
  spec.stdin_data = std::move(input);
  spec.timeout = limits_.turn;
  return spec;
}

std::uint64_t PsycheWrapper::select_pulse_period() {
  if (next_pulse_override_) {
    const auto value = *next_pulse_override_;
    next_pulse_override_.reset();
    return value;
  }
  return config_.period;
}

std::vector<std::string> PsycheWrapper::poll_arguments(std::uint64_t interval) const {
  std::vector<std::string> args{platform::utf8_of(config_.exe), "poll", psyche_id_, "listen",
                                "--psyche", "--parent", config_.self_id};
  if (interval > 0) {
    args.emplace_back("--pulse-interval");
    args.push_back(std::to_string(interval));
  }
  args.emplace_back("--once");
  return args;
}

std::optional<PsycheWrapper::PollResult> PsycheWrapper::poll_psyche() {
  std::uint64_t interval = select_pulse_period();
  // Without a pulse period the poll would wait for ever and a dead Self would never be
  // noticed: it wakes at the orphan cadence instead, a wake that is no pulse.
  bound_wake_ = interval == 0;
  if (bound_wake_) interval = static_cast<std::uint64_t>(limits_.orphan_cadence.count());
  platform::ChildSpec spec;
  spec.argv = poll_arguments(interval);
  spec.env.emplace_back(transport::kUnderWrapperEnv, "1");
  spec.env.emplace_back(transport::kWrapperPidEnv, std::to_string(platform::current_pid()));
  spec.env.emplace_back(transport::kHandoffFailedEnv,
                        failed_target_
                            ? std::optional<std::string>(platform::utf8_of(*failed_target_))
                            : std::nullopt);
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      seconds(std::min<std::uint64_t>(interval, 365ull * 86400)) + limits_.poll_margin);
  auto ran = run_child(spec);
  if (!ran) {
    log_.log(fmt::format("poll spawn FAILED: {}", ran.error().message));
    return std::nullopt;
  }
  log_.log(fmt::format("poll exited code={} stderr={}", ran->exit_code, error_text(ran->err)));
  if (ran->timed_out) log_.log("poll stopped at its time limit");
  return PollResult{ran->exit_code, base::decode_lossy(ran->out)};
}

// ---------------------------------------------------------------------------------------------
// Claude turns

std::pair<std::optional<std::string>, int> PsycheWrapper::resume_session_with_exit(
    std::string_view msg) {
  log_.log(message_log_line(msg));
  const std::string input =
      compose_turn_input(turn_time(), msg,
                         compose_passive_context(home::pulse_dir() / (config_.self_id + ".json"),
                                                 platform::unix_now()));
  log_.log_block(fmt::format("[STDIN] {} bytes to resume:", input.size()), input);
  const auto before = live_context_snapshot(config_.self_id);
  auto ran = run_child(claude_spec({"-p", "--resume", session_uuid_}, input));
  if (!ran) return {std::nullopt, -1};
  if (!ran->input_error.empty()) {
    log_.log(fmt::format("[STDIN] resume_session_with_exit write failed: {}", ran->input_error));
  }
  if (!ran->wait_error.empty()) {
    log_.log(fmt::format("[PSYCHE] resume wait failed: {}", ran->wait_error));
    return {std::nullopt, -1};
  }
  note_turn_result(*ran);
  if (ran->timed_out) {
    log_.log(fmt::format("[PSYCHE] resume stopped at its time limit of {}s",
                         limits_.turn.count()));
    return {std::nullopt, -1};
  }
  const int exit_code = ran->exit_code;
  const std::string err = base::strip_ansi(base::decode_lossy(ran->err));
  if (!base::trim_white_space(err).empty()) log_.log_block("[PSYCHE] resume stderr:", err);
  if (ran->out.empty()) {
    log_.log(fmt::format("[PSYCHE] resume (exit={}): (no output)", exit_code));
    return {std::nullopt, exit_code};
  }
  std::string reply = extract_claude_reply_text(base::decode_lossy(ran->out));
  log_.log_block(fmt::format("[PSYCHE] resume (exit={}):", exit_code), reply);
  log_.log("auto-commit: git_commit_context after resume_session_with_exit");
  if (auto worktree = route_after_turn(input, before)) {
    (void)store::append_session_entry_in(*worktree, session_uuid_, "pulse");
  }
  return {std::move(reply), exit_code};
}

std::optional<std::string> PsycheWrapper::resume_session_checked(std::string_view msg) {
  return resume_session_with_exit(msg).first;
}

tl::expected<fs::path, store::TrackedError> PsycheWrapper::route_after_turn(
    const std::optional<std::string>& prompt, const std::optional<LiveContextSnapshot>& before) {
  (void)home::psyche_dir();  // the commit step: the store's root exists
  auto worktree = store::ensure_agent_worktree(config_.self_id, &git_checks_);
  const auto after = live_context_snapshot(config_.self_id);
  // The route guard cannot see a direct marker the Psyche's own write replaced: a turn
  // that rewrote the file right after the Self's direct write is undone here. A file that
  // nobody replaced or wrote during the turn (same identity) has nothing to undo.
  DirectWriteKept kept;
  if (worktree && !(before && after.identity == before->identity)) {
    kept = keep_recent_direct_write(*worktree, config_.self_id, platform::unix_now());
  }
  if (kept.log_line) log_.log(*kept.log_line);
  const bool changed = !kept.restored && live_context_bytes(config_.self_id) !=
                                             (before ? before->bytes : std::nullopt);
  (void)route_live_context_md_if_changed(config_.self_id, worktree, prompt, changed,
                                         live_ctx_route_in_flight_, *this);
  return worktree;
}

void PsycheWrapper::file_direct_commune(std::string_view line) {
  auto body = direct_commune_body(line, config_.self_id);
  if (!body) return;
  auto r = route_inbound_commune_body(config_.self_id, *body, "direct");
  log_.log(fmt::format(
      "[COMMUNE] route_inbound_commune_body for {} (commune-inbound; live={}, project={})",
      config_.self_id, r.live.debug(), r.project.debug()));
  if (r.live.kind == commune::SliceWriteState::Kind::IoError ||
      r.project.kind == commune::SliceWriteState::Kind::IoError) {
    log_.log(fmt::format("[COMMUNE] route failed for {} (commune continues): live={} project={}",
                         config_.self_id, r.live.debug(), r.project.debug()));
  }
}

bool PsycheWrapper::final_session(std::string_view msg) {
  log_.log("INIT_SIGNOFF detected, firing final context save");
  const std::string input =
      compose_turn_input(turn_time(), msg,
                         compose_passive_context(home::pulse_dir() / (config_.self_id + ".json"),
                                                 platform::unix_now()));
  log_.log_block(fmt::format("[STDIN] {} bytes to final:", input.size()), input);
  auto ran = run_child(claude_spec({"-p", "--resume", session_uuid_}, input));
  if (ran && !ran->input_error.empty()) {
    log_.log(fmt::format("[STDIN] final_session write failed: {}", ran->input_error));
  }
  if (ran && !ran->wait_error.empty()) {
    log_.log(fmt::format("[PSYCHE] final wait failed: {}", ran->wait_error));
  } else if (ran) {
    note_turn_result(*ran);
    if (ran->timed_out) {
      log_.log(fmt::format("[PSYCHE] final stopped at its time limit of {}s", limits_.turn.count()));
    } else if (ran->out.empty()) {
      log_.log(fmt::format("[PSYCHE] final (exit={}): (no output)", ran->exit_code));
    } else {
      log_.log_block(fmt::format("[PSYCHE] final (exit={}):", ran->exit_code),
                     extract_claude_reply_text(base::decode_lossy(ran->out)));
    }
    const std::string err = base::strip_ansi(base::decode_lossy(ran->err));
    if (!base::trim_white_space(err).empty()) log_.log_block("[PSYCHE] final stderr:", err);
  }
  log_.log("auto-commit: git_commit_context after final_session");
  (void)route_after_turn(std::nullopt, std::nullopt);
  log_.log("Final psyche invocation complete, wrapper exiting");
  return true;
}

tl::expected<void, std::string> PsycheWrapper::init_session() {
  session_uuid_ = services_.new_session_id();
  last_fresh_launch_ = services_.steady_now();
  // Published before the turn: `live start` waits for the id, and the first turn may take
  // longer than that wait.
  publish_state();
  const std::string input = psyche_instructions(config_.self_id);
  log_.log_block(fmt::format("[STDIN] {} bytes to init session={}:", input.size(), session_uuid_),
                 input);
  const auto before = live_context_snapshot(config_.self_id);
  auto ran = run_child(claude_spec({"-p", "--session-id", session_uuid_}, input));
  auto failure = turn_failure(ran, limits_.turn);
  if (!ran) {
    log_.log(fmt::format("[PSYCHE] init spawn failed: {}", ran.error().message));
    return tl::unexpected(std::move(*failure));
  }
  if (ran->timed_out) {
    log_.log(fmt::format("[PSYCHE] init stopped at its time limit of {}s", limits_.turn.count()));
    return tl::unexpected(std::move(*failure));
  }
  note_turn_result(*ran);
  const std::string err = base::strip_ansi(base::decode_lossy(ran->err));
  if (!base::trim_white_space(err).empty()) log_.log_block("[PSYCHE] init stderr:", err);
  log_.log_block(fmt::format("[PSYCHE] init (exit={}):", ran->exit_code),
                 extract_claude_reply_text(base::decode_lossy(ran->out)));
  if (!ran->out.empty()) {
    log_.log("auto-commit: git_commit_context after init_session");
    route_after_turn(input, before);
  }
  if (failure) return tl::unexpected(std::move(*failure));
  return {};
}

void PsycheWrapper::note_turn_result(const platform::ChildResult& ran) {
  if (!ran.success()) return;
  if (auto perch = home::nested_perch_dir(config_.self_id, psyche_id_)) {
    home::clear_first_turn_failure(*perch);
  }
}

void PsycheWrapper::report_first_turn_failure(std::string_view reason) {
  const std::string line = home::failure_reason_line(reason);
  log_.log(fmt::format("[PSYCHE] first turn failed: {} -- the Psyche cannot run; telling {}", line,
                       config_.self_id));
  if (auto perch = home::nested_perch_dir(config_.self_id, psyche_id_)) {
    if (auto r = home::write_first_turn_failure(*perch, line); !r) {
      log_.log(fmt::format("[PSYCHE] cannot mark the failure: {}", r.error().message()));
    }
  }
  // The Self hears it even before its listener is up: the message waits in its spool.
  const std::string text = fmt::format(
      "PSYCHE_FAILED:{} cannot run (its first Claude turn failed): {}", psyche_id_, line);
  bool sent = false;
  try {
    sent = services_.deliver(config_.self_id, psyche_id_, text);
  } catch (...) {
  }
  if (!sent) log_.log(fmt::format("[PSYCHE] could not tell {} of the failure", config_.self_id));
}

void PsycheWrapper::emit_inwrapper_boot() {
  std::uint32_t generation = 1;
  if (auto status = home::read_psyche_status(config_.self_id)) generation = status->generation;
  (void)store::seal_and_rotate(config_.self_id, generation);
  (void)store::append_session_entry(config_.self_id, session_uuid_, "boot");
  (void)store::bump_tracked_agent_info(config_.self_id, "boot", {}, "");
}

void PsycheWrapper::deliver_markers(const std::string& line, const std::string& reply) {
  auto markers = parse_markers(reply);
  // One answer must not flood its peers: past the cap, markers are only counted.
  if (markers.size() > kMaxMarkersPerAnswer) {
    log_.log(fmt::format("[MARKER] {} markers beyond the first {} of this answer dropped",
                         markers.size() - kMaxMarkersPerAnswer, kMaxMarkersPerAnswer));
    markers.resize(kMaxMarkersPerAnswer);
  }
  for (const auto& marker : markers) {
    if (marker.type == "REPLY") {
      const std::string target = reply_target(line, config_.self_id, psyche_id_);
      log_.log(fmt::format("[MARKER] REPLY to {}: {} chars", target, marker.content.size()));
      try {
        (void)services_.deliver(target, psyche_id_, marker.content);
      } catch (...) {
      }
    } else if (marker.type == "NOTIFY") {
      log_.log(fmt::format("[MARKER] NOTIFY to {}: {} chars", config_.self_id,
                           marker.content.size()));
      try {
        (void)services_.deliver(config_.self_id, psyche_id_, marker.content);
      } catch (...) {
      }
    } else {
      log_.log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Echo and drop arms

void PsycheWrapper::dispatch_force(std::string_view prior_uuid, bool forward_to_self,
                                   std::string_view source) {
  fire_echo_commune_force(*this, prior_uuid, forward_to_self, source);
}

FileDropOutcome PsycheWrapper::dispatch_drop(std::string_view kind, std::string_view announced) {
  if (kind != "commune" && kind != "signoff") {
    // The announcement's parser admits no other kind; this guards direct calls. The file
    // is left where it is, unread.
    log_.log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, announced));
    return FileDropOutcome::Continue;
  }
  std::string cwd;
  if (auto perch = home::perch_dir(config_.self_id)) {
    if (auto info = base::read_info_file(home::info_file_at(*perch)); info && info->cwd) {
      cwd = *info->cwd;
    }
  }
  auto trusted = trusted_drop_path(config_.self_id, cwd, kind, announced);
  if (!trusted) {
    log_.log(fmt::format("[FILE-DROP] refused kind={} path={} (not the Self's own drop file)",
                         kind, announced));
    return FileDropOutcome::Continue;
  }
  const fs::path path = platform::path_from_utf8(*trusted);
  auto text = base::read_file(path, platform::Links::Refuse);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) {
      log_.log(fmt::format(
          "[FILE-DROP] dropped kind={} path={} (file gone — consumed prior iteration or stale "
          "spool duplicate)",
          kind, announced));
    } else {
      log_.log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind,
                           announced, text.error().code.message()));
    }
    return FileDropOutcome::Continue;
  }
  if (!base::is_valid_utf8(*text)) {
    log_.log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind,
                         announced, "stream did not contain valid UTF-8"));
    return FileDropOutcome::Continue;
  }
  const fs::path more_done = [&] {
    auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
    return perch ? *perch / ".more-done" : fs::path();
  }();
  auto consumed = [&](std::string_view suffix) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      log_.log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind,
                           announced, ec.message()));
    } else {
      log_.log(fmt::format("[FILE-DROP] consumed kind={} path={} {}", kind, announced, suffix));
    }
    if (!more_done.empty()) fs::remove(more_done, ec);
  };
  if (kind == "signoff" && base::trim_white_space(*text).empty()) {
    log_.log(fmt::format(
        "[FILE-DROP] skipped kind=signoff path={} (empty body - no LLM round-trip)", announced));
    consumed("(empty body, deleted)");
    return FileDropOutcome::Continue;
  }
  const std::string ts = timestamp();
  const store::Stamp stamp = store::stamp();
  std::string envelope;
  if (kind == "commune") {
    auto r = route_inbound_commune_body(config_.self_id, *text, "direct");
    log_.log(fmt::format(
        "[FILE-DROP] route_inbound_commune_body for {} (commune-inbound; live={}, project={})",
        config_.self_id, r.live.debug(), r.project.debug()));
    if (r.live.kind == commune::SliceWriteState::Kind::IoError ||
        r.project.kind == commune::SliceWriteState::Kind::IoError) {
      log_.log(fmt::format("[FILE-DROP] route failed for {} (commune continues): live={} project={}",
                           config_.self_id, r.live.debug(), r.project.debug()));
    }
    envelope = compose_commune_payload(ts, stamp, *text);
  } else {
    envelope = live::compose_init_signoff_payload(config_.self_id, ts, stamp, *text);
  }
  // The Self is told to expect an answer to what it handed over: a drop's turn delivers
  // its markers like any turn (the final turn of a current sign-off delivers none).
  auto answer_drop = [&](const std::string& message) {
    auto [reply, code] = resume_session_with_exit(message);
    if (reply) deliver_markers(message, *reply);
    return code;
  };
  int exit_code = 0;
  FileDropOutcome outcome = FileDropOutcome::Continue;
  if (kind == "signoff") {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    bool stale = true;
    if (!ec) {
      const auto when = std::chrono::file_clock::to_sys(mtime);
      stale = when < std::chrono::system_clock::time_point(seconds(gen_start_epoch_));
    }
    if (stale) {
      log_.log(fmt::format(
          "[FILE-DROP] kind=signoff path={} init-stale (mtime < gen_start); sharing with Psyche, "
          "NOT tearing down",
          announced));
      exit_code = answer_drop(envelope);
    } else {
      log_.log(fmt::format(
          "[FILE-DROP] kind=signoff path={} normal-flow (mtime >= gen_start); routing via "
          "final_session for graceful shutdown",
          announced));
      (void)final_session(envelope);
      outcome = FileDropOutcome::BreakLoop;
    }
  } else {
    exit_code = answer_drop(envelope);
  }
  if (exit_code == 0) {
    consumed("(deleted)");
  } else {
    log_.log(fmt::format(
        "[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind,
        announced, exit_code));
  }
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// Orphan detection

bool PsycheWrapper::self_ready() const {
  auto perch = home::perch_dir(config_.self_id);
  if (!perch) return false;
  std::error_code ec;
  return fs::exists(home::ready_file_at(*perch), ec);
}

bool PsycheWrapper::self_session_ended() const {
  auto perch = home::perch_dir(config_.self_id);
  if (!perch) return false;
  auto parent = base::get_parent_pid_from_info(*perch);
  return parent && !platform::is_process_alive(*parent);
}

bool PsycheWrapper::self_alive() const {
  auto perch = home::perch_dir(config_.self_id);
  if (!perch || !self_ready()) return false;
  if (auto parent = base::get_parent_pid_from_info(*perch)) {
    return platform::is_process_alive(*parent);
  }
  if (auto pid = base::get_pid_from_info(*perch)) return platform::is_process_alive(*pid);
  return true;
}

bool PsycheWrapper::init_signoff_pending() const {
  auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
  if (!perch) return false;
  auto rows = transport::peek_all(*perch);
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(), [&](const auto& row) {
    return is_init_signoff_envelope(row.body) && live::signoff_token_matches(*perch, row.body);
  });
}

bool PsycheWrapper::signoff_request_trusted(std::string_view line) const {
  auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
  return perch && live::consume_signoff_token(*perch, line);
}

bool PsycheWrapper::check_orphan() {
  if (self_alive()) {
    self_seen_alive_ = true;
    return false;
  }
  if (!self_seen_alive_ && !self_ready() && !self_session_ended()) {
    // A Self whose perch is not up yet is not gone; one that never comes up ends the pair
    // after the deadline. A Self whose perch is up but whose Claude Code process has died,
    // or whose recorded Claude Code process is gone, will not come up: gone now.
    if (services_.steady_now() - started_ < limits_.self_start) return false;
    log_.log(fmt::format("Self {} never came up within {}s of the wrapper's start",
                         config_.self_id, limits_.self_start.count()));
  }
  // A sign-off already on its way ends the pair through its own final turn.
  if (init_signoff_pending()) return false;
  auto self_session = [&]() -> std::optional<std::string> {
    auto file = home::info_file(config_.self_id);
    if (!file) return std::nullopt;
    auto info = base::read_info_file(*file);
    if (!info || info->session_id.empty()) return std::nullopt;
    return info->session_id;
  }();
  if (self_session) {
    log_.log(fmt::format("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (timeout {}s)",
                         limits_.echo.count()));
    auto outcome = dispatch_orphan_fire(config_.exe, *self_session, config_.self_id, psyche_id_,
                                        limits_.echo);
    if (outcome.spawned) {
      log_.log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                           outcome.exit_code, outcome.stdout_bytes, outcome.stderr_bytes));
    } else {
      log_.log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}", outcome.error));
    }
  } else {
    log_.log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
  }
  log_.log(
      "Self parent session is gone (orphan detected via parent_pid), entering grace period "
      "before INIT_SIGNOFF");
  services_.sleep(limits_.grace);
  if (self_alive()) {
    self_seen_alive_ = true;
    log_.log("Self parent recovered during grace period, continuing normally");
    return false;
  }
  if (init_signoff_pending()) return false;
  log_.log(
      "Self parent confirmed gone after grace period, running the final turn with INIT_SIGNOFF");
  // The wrapper gives its Psyche the final turn itself: an envelope delivered to its own
  // perch would find no loop left to read it.
  const std::string envelope = live::compose_init_signoff_payload(config_.self_id, turn_time(),
                                                                  store::stamp(), std::nullopt);
  (void)final_session(envelope);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Start-up, hand-off, clean-up

void PsycheWrapper::drain_stale_init_signoffs() {
  auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
  if (!perch) return;
  auto rows = transport::peek_all(*perch);
  if (!rows) return;
  std::vector<std::int64_t> ids;
  for (const auto& row : *rows) {
    if (is_init_signoff_envelope(row.body)) ids.push_back(row.id);
  }
  live::discard_signoff_token(*perch);
  if (ids.empty()) return;
  (void)transport::mark_delivered_at(*perch, ids);
  log_.log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", ids.size(),
                       psyche_id_));
}

bool PsycheWrapper::handoff_backed_off(const fs::path& target) const {
  return failed_target_ && transport::is_same_file(target, *failed_target_) &&
         services_.steady_now() - failed_at_ < failed_retry_;
}

void PsycheWrapper::back_off_handoff(const fs::path& target, std::chrono::milliseconds wait) {
  failed_target_ = target;
  failed_at_ = services_.steady_now();
  failed_retry_ = wait;
}

PsycheWrapper::HandoffAttempt PsycheWrapper::perform_wrapper_handoff(const fs::path& target) {
  // A soft-stopped wrapper is on its way out: a successor would serve a pair that a stop or
  // a revive is ending.
  if (!psyche_ready()) {
    log_.log("HANDOFF wrapper: the Psyche perch is no longer ready; no hand-off");
    return HandoffAttempt::NotNow;
  }
  // A start or revive of this agent decides which wrapper runs: the hand-off waits for it.
  // Held until this process ends, so the pid file names the successor before a start can
  // look at it.
  auto start_lock = live::try_lock_agent_start(config_.self_id);
  if (!start_lock) {
    log_.log("HANDOFF wrapper: a start of this agent is under way; hand-off left for a later pass");
    back_off_handoff(target, kHandoffLockedRetry);
    return HandoffAttempt::NotNow;
  }
  if (!psyche_ready()) {
    log_.log("HANDOFF wrapper: the Psyche perch is no longer ready; no hand-off");
    return HandoffAttempt::NotNow;
  }
  home::WrapperHandoffState state{session_uuid_, gen_, instant_to_epoch(last_fresh_launch_),
                                  pulse_psyche_, gen_start_epoch_};
  if (auto r = home::write_wrapper_state_at(config_.self_id, psyche_id_, state); !r) {
    log_.log(fmt::format("HANDOFF wrapper: state write failed: {}", r.error().message()));
  }
  platform::ChildSpec spec;
  spec.argv = {platform::utf8_of(target),
               "_psyche-wrapper",
               config_.self_id,
               std::to_string(config_.period),
               std::to_string(gen_),
               config_.session_name,
               pulse_psyche_ ? "1" : "0"};
  spec.env.emplace_back(transport::kWrapperHandoffEnv, "1");
  auto pid = services_.spawn_detached(spec);
  if (!pid) {
    log_.log("HANDOFF wrapper: spawn_detached returned err");
    back_off_handoff(target, limits_.handoff_retry);
    return HandoffAttempt::Failed;
  }
  if (auto pid_file = home::psyche_wrapper_pid_file(config_.self_id)) {
    if (auto r = base::atomic_write_string(*pid_file, std::to_string(*pid)); !r) {
      log_.log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}",
                           platform::utf8_of(*pid_file), r.error().message()));
    }
  }
  log_.log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
  services_.exit_process(0);
  return HandoffAttempt::Failed;  // only where exit_process returns (tests)
}

void PsycheWrapper::try_handoff(std::string_view found_line, std::string_view failed_line) {
  auto target = services_.handoff_available();
  if (!target) return;
  if (failed_target_ && !transport::is_same_file(*target, *failed_target_)) failed_target_.reset();
  if (handoff_backed_off(*target)) return;
  log_.log(fmt::format(fmt::runtime(found_line), platform::utf8_of(*target)));
  if (perform_wrapper_handoff(*target) == HandoffAttempt::Failed) log_.log(failed_line);
}

bool PsycheWrapper::psyche_ready() const {
  auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
  if (!perch) return false;
  std::error_code ec;
  return fs::exists(home::ready_file_at(*perch), ec);
}

void PsycheWrapper::finish(Ending ending, std::string_view why) {
  if (ending == Ending::Other) tell_self_of_end(why);
  cleanup();
}

// A Psyche that ends while its Self lives, with no sign-off, would leave the Self talking
// to a spool nobody reads. Not when a stop took the pair down (it removed the pid file
// first) or a start or revive of the agent is at work (it holds the start lock).
void PsycheWrapper::tell_self_of_end(std::string_view why) {
  if (!self_alive()) return;
  auto pid_file = home::psyche_wrapper_pid_file(config_.self_id);
  if (!pid_file) return;
  auto text = base::read_file(*pid_file, platform::Links::Refuse);
  if (!text || base::trim_white_space(*text) != std::to_string(platform::current_pid())) return;
  auto start_lock = live::try_lock_agent_start(config_.self_id);
  if (!start_lock) return;
  const std::string notice = fmt::format(
      "{}{} stopped without a sign-off ({}); `{}` starts it again", kPsycheEndedMarker,
      psyche_id_, why,
      base::shell_command(platform::program_to_start(), {"live", "revive", config_.self_id}));
  bool sent = false;
  try {
    sent = services_.deliver(config_.self_id, psyche_id_, notice);
  } catch (...) {
  }
  log_.log(sent ? fmt::format("told {} that its Psyche ends ({})", config_.self_id, why)
                : fmt::format("could not tell {} that its Psyche ends ({})", config_.self_id, why));
}

void PsycheWrapper::cleanup() {
  if (auto perch = home::nested_perch_dir(config_.self_id, psyche_id_)) {
    home::soft_stop_perch(*perch);
  }
  // The pid file goes only when it names this process, so a reader can tell a pair that
  // ended from a wrapper that died; a successor's or a newer wrapper's file stays.
  if (auto pid_file = home::psyche_wrapper_pid_file(config_.self_id)) {
    auto text = base::read_file(*pid_file, platform::Links::Refuse);
    if (text && base::trim_white_space(*text) == std::to_string(platform::current_pid())) {
      std::error_code ec;
      fs::remove(*pid_file, ec);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The loop

PsycheWrapper::LineOutcome PsycheWrapper::handle_line(const std::string& line) {
  if (is_orphan_check_wake(line)) {
    // The pass ends without a turn for it, and the next begins with the orphan check.
    log_.log("[ORPHAN] ORPHAN_CHECK_NOW received: checking the Self before the next poll");
    return LineOutcome::Continue;
  }
  if (is_init_signoff_envelope(line)) {
    if (!signoff_request_trusted(line)) {
      log_.log(fmt::format(
          "[SIGNOFF] dropped an init_signoff without this sign-off's token ({} bytes); not "
          "signing off",
          line.size()));
      return LineOutcome::Continue;
    }
    (void)final_session(line);
    return LineOutcome::BreakLoop;
  }
  if (handle_fire_echo_commune_arm(*this, line)) return LineOutcome::Continue;
  switch (handle_file_drop_arm(*this, line)) {
    case FileDropOutcome::Continue:
      return LineOutcome::Continue;
    case FileDropOutcome::BreakLoop:
      log_.log("file_drop signoff teardown — breaking inner-poll loop");
      return LineOutcome::BreakLoop;
    case FileDropOutcome::Miss:
      break;
  }
  const bool pulse = is_pulse_trigger(line);
  if (pulse && bound_wake_) return LineOutcome::Continue;
  if (pulse && !pulse_psyche_) {
    log_.log("[PULSE] pulse-psyche=off — skipping resume; echo gate fires next iteration");
    return LineOutcome::Continue;
  }
  file_direct_commune(line);
  auto response = resume_session_checked(line);
  if (pulse && !response) {
    log_.log("[PULSE] no reply to the pulse; the next pulse tries again");
  }
  if (response) deliver_markers(line, *response);
  return LineOutcome::Continue;
}

PsycheWrapper::LineOutcome PsycheWrapper::handle_pass(const std::vector<std::string>& lines) {
  // The inner poll wrote each message to the record before printing it: those lines are
  // its entries, matched in order. A line it could not record is recorded here, and an entry
  // whose line never came (a poll that ended between the two) is run all the same.
  struct PassLine {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  auto recorded = in_flight_.entries();
  std::vector<bool> matched(recorded.size(), false);
  std::vector<PassLine> pass;
  std::vector<std::string> unrecorded;
  for (const auto& line : lines) {
    std::optional<std::uint64_t> id;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      if (!matched[i] && recorded[i].body == line) {
        matched[i] = true;
        id = recorded[i].id;
        break;
      }
    }
    if (!id && needs_in_flight_record(line)) unrecorded.push_back(line);
    pass.push_back({line, id});
  }
  for (std::size_t i = recorded.size(); i-- > 0;) {
    if (!matched[i]) pass.insert(pass.begin(), PassLine{recorded[i].body, recorded[i].id});
  }
  // Sign-off requests stay last, wherever they came from.
  std::stable_partition(pass.begin(), pass.end(), [](const PassLine& line) {
    auto drop = parse_file_drop_event(line.text);
    return !(is_init_signoff_envelope(line.text) || (drop && drop->kind == "signoff"));
  });
  if (!unrecorded.empty()) {
    auto ids = in_flight_.add(unrecorded);
    if (!ids) log_.log("[IN-FLIGHT] handling this pass unrecorded");
    std::size_t next = 0;
    for (auto& line : pass) {
      if (ids && !line.id && next < ids->size() && line.text == unrecorded[next]) {
        line.id = (*ids)[next++];
      }
    }
  }
  for (const auto& line : pass) {
    if (line.id) in_flight_.mark_started(*line.id);
    const LineOutcome outcome = handle_line(line.text);
    if (line.id) in_flight_.remove(*line.id);
    if (outcome == LineOutcome::BreakLoop) return outcome;
  }
  return LineOutcome::Continue;
}

PsycheWrapper::LineOutcome PsycheWrapper::run_recorded_turns() {
  const auto entries = in_flight_.load();
  if (entries.empty()) return LineOutcome::Continue;
  log_.log(fmt::format(
      "[IN-FLIGHT] {} message(s) left by a wrapper that ended mid-pass; handling them first",
      entries.size()));
  for (const auto& entry : entries) {
    if (!needs_in_flight_record(entry.body)) {
      // Never recorded by a wrapper: above all, an old sign-off must not end this pair.
      log_.log(fmt::format("[IN-FLIGHT] skipping entry id={} (body_len={}): not a message to run",
                           entry.id, entry.body.size()));
      in_flight_.remove(entry.id);
      continue;
    }
    in_flight_.mark_started(entry.id);
    const LineOutcome outcome = handle_line(entry.body);
    in_flight_.remove(entry.id);
    if (outcome == LineOutcome::BreakLoop) return outcome;
  }
  return LineOutcome::Continue;
}

int PsycheWrapper::run() {
  log_.log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen_,
                       config_.session_name, hydrated_));
  if (!hydrated_) {
    // A record left by an earlier session must not be read as this one's.
    if (auto path = home::wrapper_state_path_at(config_.self_id, psyche_id_)) {
      std::error_code ec;
      fs::remove(*path, ec);
    }
    if (auto first = init_session(); !first) report_first_turn_failure(first.error());
    // Sign-off requests left in the spool by an earlier generation; a successor keeps the
    // ones meant for its generation.
    drain_stale_init_signoffs();
  } else {
    log_.log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  }
  if (run_recorded_turns() == LineOutcome::BreakLoop) {
    finish(Ending::SignOff, "signed off");
    return 0;
  }
  Ending ending = Ending::Other;
  std::string why;
  int consecutive_empty = 0;
  for (;;) {
    ++iteration_;
    log_.log(fmt::format("poll iteration {} starting", iteration_));
    if (check_orphan()) {
      log_.log("orphan confirmed, breaking inner-poll loop");
      ending = Ending::SelfGone;
      break;
    }
    fire_echo_commune_if_due(*this);
    try_handoff("HANDOFF wrapper: new target={}", "HANDOFF wrapper: spawn failed, continuing as self");
    const bool ready = psyche_ready();
    log_.log(fmt::format("ready file exists: {}", ready));
    if (!ready) {
      log_.log("ready file gone before poll, exiting");
      why = "its perch was stopped";
      break;
    }
    if (services_.steady_now() - last_fresh_launch_ > kRefreshAge) {
      log_.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
      const std::string previous = session_uuid_;
      if (auto fresh = init_session(); fresh) {
        emit_inwrapper_boot();
      } else {
        // The new session may not exist; the old one still answers.
        log_.log(fmt::format("24h daily refresh failed ({}); keeping session {}", fresh.error(),
                             previous));
        session_uuid_ = previous;
        publish_state();
      }
    }
    auto poll = poll_psyche();
    if (!poll) {
      why = "its inner poll could not be started";
      break;
    }
    bool deferred_and_tried = false;
    if (poll->exit_code == transport::kHandoffDeferExitCode) {
      log_.log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      auto target = services_.handoff_available();
      if (target && !handoff_backed_off(*target)) {
        log_.log(fmt::format("HANDOFF wrapper (from defer): target={}", platform::utf8_of(*target)));
        if (perform_wrapper_handoff(*target) == HandoffAttempt::Failed) {
          log_.log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
        }
        deferred_and_tried = true;
      } else if (target) {
        // Still backing off from this target: the next poll is told not to defer to it.
        failed_target_ = *target;
        deferred_and_tried = true;
      } else {
        log_.log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
      }
    }
    if (poll->exit_code == transport::kSpoolMarkFailedExitCode) {
      // The poll could not mark a message in its spool (a full disk): the next poll would
      // meet the same row, so the disk gets a while first; no broken poll, no empty count.
      log_.log("poll could not mark a message in its spool; waiting before the next poll");
      services_.sleep(kSpoolMarkFailedPause);
      if (message_lines(poll->out).empty()) continue;
    }
    const auto lines = message_lines(poll->out);
    if (lines.empty()) {
      // A deferral whose hand-off failed is no sign of a broken poll: the next poll serves.
      if (deferred_and_tried) continue;
      ++consecutive_empty;
      log_.log(fmt::format(
          "poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and "
          "re-arming)",
          consecutive_empty, kMaxConsecutiveEmpty));
      if (consecutive_empty >= kMaxConsecutiveEmpty) {
        log_.log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
        why = "its inner poll returned nothing three times in a row";
        break;
      }
      if (!psyche_ready()) {
        log_.log("ready file gone after empty poll, exiting");
        why = "its perch was stopped";
        break;
      }
      continue;
    }
    consecutive_empty = 0;
    log_.log(fmt::format("poll returned {} bytes", poll->out.size()));
    if (handle_pass(lines) == LineOutcome::BreakLoop) {
      ending = Ending::SignOff;
      break;
    }
    if (!psyche_ready()) {
      log_.log("ready file gone after the pass, exiting");
      why = "its perch was stopped";
      break;
    }
  }
  finish(ending, why);
  return 0;
}

int run_psyche_wrapper(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                       std::string_view session_name, std::string_view pulse_psyche) {
  if (auto valid = base::validate_id(self_id); !valid) {
    fmt::print(stderr, "{}\n", valid.error().message());
    return 1;
  }
  auto log_path = home::psyche_wrapper_log_file(self_id);
  auto pid_file = home::psyche_wrapper_pid_file(self_id);
  if (!log_path || !pid_file) {
    fmt::print(stderr, "INVALID_ID:{}\n", self_id);
    return 1;
  }
  (void)base::atomic_write_string(*pid_file, std::to_string(platform::current_pid()));
  WrapperConfig config;
  config.self_id = std::string(self_id);
  config.period = period;
  config.gen = gen;
  config.session_name = std::string(session_name);
  config.pulse_psyche = pulse_psyche == "1";
  config.handoff_start = platform::get_env(transport::kWrapperHandoffEnv) == "1";
  // The inner polls and helpers start from the program installed now, also after an update
  // replaced the file this wrapper runs from.
  config.exe = platform::program_to_start();
  config.log_path = *log_path;
  PsycheWrapper wrapper(std::move(config), WrapperServices::real(), WrapperLimits::from_env());
  return wrapper.run();
}

}  // namespace yav::wrapper
