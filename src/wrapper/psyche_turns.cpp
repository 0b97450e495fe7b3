// The Claude turns the wrapper gives its Psyche: the first turn of a fresh session, a resumed
// turn per message, the final turn of a sign-off, the daily refresh; what a turn's answer
// delivers, and the store work after each turn.
#include <fmt/format.h>

#include "base/shell_command.h"
#include "base/terminal.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_paths.h"
#include "home/psyche_failure.h"
#include "home/psyche_status.h"
#include "platform/clock.h"
#include "platform/program_to_start.h"
#include "platform/utf8_path.h"
#include "store/sessions_log.h"
#include "store/tracked_identity.h"
#include "store/worktree.h"
#include "wrapper/direct_commune.h"
#include "wrapper/direct_write_guard.h"
#include "wrapper/prompt.h"
#include "wrapper/psyche_instructions.h"
#include "wrapper/psyche_wrapper.h"
#include "wrapper/reply_target.h"
#include "wrapper/reply_text.h"
#include "wrapper/turn_retry.h"
#include "wrapper/wrapper_children.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Measured on the steady clock from last_fresh_launch_; refresh_session_if_due starts a fresh
// session once the age is strictly beyond one day.
constexpr auto kRefreshAge = seconds(86400);
// The most of the reason that the notice to the Self gives, escaped (the marker keeps more).
constexpr std::size_t kFailureNoticeReason = 120;

// The arguments every Psyche turn shares after the session option.
std::vector<std::string> turn_flags() {
  // Tools are limited to the three file tools the instructions allow, and permission prompts are
  // skipped for a piped turn.
  return {"--model", "sonnet", "--fallback-model", "opus", "--effort", "medium",
          "--dangerously-skip-permissions", "--disable-slash-commands", "--tools",
          "Read,Edit,Write"};
}

}  // namespace

std::string PsycheWrapper::turn_time() { return base::now_local_offset(); }

// The session arguments the caller gives (-p with --resume or --session-id) come right after the
// binary, then the shared flags. The child runs in the psyche directory with the turn text on
// standard input and the per-turn time limit.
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

// Adapter over resume_turn for callers that need only the reply and the exit code; the failure
// text and the timeout flag are dropped.
std::pair<std::optional<std::string>, int> PsycheWrapper::resume_session_with_exit(
    std::string_view msg) {
  auto turn = resume_turn(msg);
  return {std::move(turn.reply), turn.exit_code};
}

PsycheWrapper::TurnResult PsycheWrapper::resume_turn(std::string_view msg) {
  log_.log(message_log_line(msg));
  // The input is the time line, the message (decoded when it is an envelope) and the alarms in
  // pulse/<self>.json that are due after now.
  const std::string input = compose_turn_input(
      turn_time(), msg,
      compose_passive_context(
          home::pulse_dir() / platform::path_from_utf8(config_.self_id + ".json"),
          platform::unix_now()));
  log_.log_block(fmt::format("[STDIN] {} bytes to resume:", input.size()), input);
  // Taken before the turn so route_after_turn can tell whether the Psyche rewrote live_context.md
  // during it.
  const auto before = live_context_snapshot(config_.self_id);
  auto ran = run_child(claude_spec({"-p", "--resume", session_uuid_}, input));
  // Spawn failure: no reply, exit -1, the spawn error as the reason, and not marked as timed out.
  if (!ran) return {std::nullopt, -1, ran.error().message, false};
  // A failed stdin write is only logged; the turn's output is still evaluated.
  if (!ran->input_error.empty()) {
    log_.log(fmt::format("[STDIN] resume_session_with_exit write failed: {}", ran->input_error));
  }
  // When the end of the child cannot be observed, neither its output nor its exit code is used,
  // and the store step is skipped.
  if (!ran->wait_error.empty()) {
    log_.log(fmt::format("[PSYCHE] resume wait failed: {}", ran->wait_error));
    return {std::nullopt, -1, fmt::format("its end could not be told: {}", ran->wait_error), false};
  }
  note_turn_result(*ran);
  // Computed before the timeout check, so a turn stopped at its limit still carries a reason.
  auto failure = turn_failure(ran, limits_.turn);
  if (ran->timed_out) {
    log_.log(fmt::format("[PSYCHE] resume stopped at its time limit of {}s", limits_.turn.count()));
    return {std::nullopt, -1, std::move(failure), true};
  }
  const int exit_code = ran->exit_code;
  const std::string err = base::strip_ansi(base::decode_lossy(ran->err));
  if (!base::trim_white_space(err).empty()) log_.log_block("[PSYCHE] resume stderr:", err);
  // A turn that printed nothing skips the store step, so anything it wrote is not routed now.
  if (ran->out.empty()) {
    log_.log(fmt::format("[PSYCHE] resume (exit={}): (no output)", exit_code));
    return {std::nullopt, exit_code, std::move(failure), false};
  }
  std::string reply = extract_claude_reply_text(base::decode_lossy(ran->out));
  log_.log_block(fmt::format("[PSYCHE] resume (exit={}):", exit_code), reply);
  log_.log("auto-commit: git_commit_context after resume_session_with_exit");
  // A "pulse" session entry is appended only when the worktree could be ensured.
  if (auto worktree = route_after_turn(input, before)) {
    (void)store::append_session_entry_in(*worktree, session_uuid_, "pulse");
  }
  // A nonzero exit still returns the reply, with the failure reason alongside it.
  return {std::move(reply), exit_code, std::move(failure), false};
}

std::optional<std::string> PsycheWrapper::resume_session_checked(std::string_view msg) {
  return resume_turn(msg).reply;
}

// Ensures the agent's worktree, undoes a Psyche write that replaced the Self's direct write, then
// routes live_context.md when its bytes changed. The worktree result is returned even when routing
// fails.
tl::expected<fs::path, store::TrackedError> PsycheWrapper::route_after_turn(
    const std::optional<std::string>& prompt, const std::optional<LiveContextSnapshot>& before) {
  (void)home::psyche_dir();  // the commit step: the store's root exists
  auto worktree = store::ensure_agent_worktree(config_.self_id, &git_checks_);
  const auto after = live_context_snapshot(config_.self_id);
  // The route guard cannot see a direct marker the Psyche's own write replaced: a turn
  // that rewrote the file right after the Self's direct write is undone here. A file that
  // nobody replaced or wrote during the turn (same identity) has nothing to undo.
  DirectWriteKept kept;
  // Skipped when the file's identity is unchanged since the snapshot. With no snapshot, as after
  // the final turn, the restore check always runs.
  if (worktree && !(before && after.identity == before->identity)) {
    kept = keep_recent_direct_write(*worktree, config_.self_id, platform::unix_now());
  }
  if (kept.log_line) log_.log(*kept.log_line);
  // False after a restore, because the file then holds the Self's write. Otherwise the bytes are
  // compared with a missing side taken as nullopt. With no snapshot, a file that exists counts as
  // changed.
  const bool changed = !kept.restored && live_context_bytes(config_.self_id) !=
                                             (before ? before->bytes : std::nullopt);
  (void)route_live_context_md_if_changed(config_.self_id, worktree, prompt, changed,
                                         live_ctx_route_in_flight_, *this);
  return worktree;
}

void PsycheWrapper::file_direct_commune(std::string_view line) {
  // A line that direct_commune_body rejects is dropped silently. An IoError on either slice is
  // logged a second time but stops nothing.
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

// Every failure here is only logged: the store step always runs, and the function always returns
// true.
bool PsycheWrapper::final_session(std::string_view msg) {
  log_.log("INIT_SIGNOFF detected, firing final context save");
  const std::string input = compose_turn_input(
      turn_time(), msg,
      compose_passive_context(
          home::pulse_dir() / platform::path_from_utf8(config_.self_id + ".json"),
          platform::unix_now()));
  log_.log_block(fmt::format("[STDIN] {} bytes to final:", input.size()), input);
  auto ran = run_child(claude_spec({"-p", "--resume", session_uuid_}, input));
  // Each step checks ran, because a spawn failure still falls through to the store step below.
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
  // The id and the launch time are set before the turn, so the refresh age counts from this
  // attempt even when it fails.
  session_uuid_ = services_.new_session_id();
  last_fresh_launch_ = services_.steady_now();
  // Published before the turn: `live start` waits for the id, and the first turn may take
  // longer than that wait.
  publish_state();
  // The first turn's input is the instructions alone, with no time line and no passive context.
  const std::string input = psyche_instructions(config_.self_id);
  log_.log_block(fmt::format("[STDIN] {} bytes to init session={}:", input.size(), session_uuid_),
                 input);
  const auto before = live_context_snapshot(config_.self_id);
  // --session-id starts the session under the id chosen above instead of resuming one.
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
  // Routing happens only when the turn printed something. Unlike resume_turn, a wait error is not
  // checked here.
  if (!ran->out.empty()) {
    log_.log("auto-commit: git_commit_context after init_session");
    route_after_turn(input, before);
  }
  // A failure reported after routing leaves the routed context in place; the caller gets the
  // reason.
  if (failure) return tl::unexpected(std::move(*failure));
  return {};
}

void PsycheWrapper::note_turn_result(const platform::ChildResult& ran) {
  // Only a successful turn clears the first-turn failure marker that report_first_turn_failure
  // wrote in the perch.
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
      "PSYCHE_FAILED:{} cannot run (its first Claude turn failed): {}. Messages to it are held "
      "and tried again a few times; mend the cause, then run `{}` to start it afresh.",
      psyche_id_, notice_excerpt(line, kFailureNoticeReason),
      base::shell_command(platform::program_to_start(), {"live", "revive", config_.self_id}));
  bool sent = false;
  try {
    // Any exception from deliver is caught and counted as not sent, so a failure report never ends
    // the wrapper.
    sent = services_.deliver(config_.self_id, psyche_id_, text);
  } catch (...) {
  }
  if (!sent) log_.log(fmt::format("[PSYCHE] could not tell {} of the failure", config_.self_id));
}

void PsycheWrapper::emit_inwrapper_boot() {
  // Generation 1 is used when the status cannot be read. The three store steps each run whatever
  // the others return.
  std::uint32_t generation = 1;
  if (auto status = home::read_psyche_status(config_.self_id)) generation = status->generation;
  (void)store::seal_and_rotate(config_.self_id, generation);
  (void)store::append_session_entry(config_.self_id, session_uuid_, "boot");
  (void)store::bump_tracked_agent_info(config_.self_id, "boot", {}, "");
}

bool PsycheWrapper::deliver_markers(const std::string& line, const std::string& reply) {
  auto markers = parse_markers(reply);
  // True when any REPLY or NOTIFY is among the kept markers, even if its delivery threw. REPLY,
  // NOTIFY and an unknown FOO give two deliveries, one log line and true.
  bool answered = false;
  // One answer must not flood its peers: past the cap, markers are only counted.
  if (markers.size() > kMaxMarkersPerAnswer) {
    log_.log(fmt::format("[MARKER] {} markers beyond the first {} of this answer dropped",
                         markers.size() - kMaxMarkersPerAnswer, kMaxMarkersPerAnswer));
    // Keeps the first markers in answer order.
    markers.resize(kMaxMarkersPerAnswer);
  }
  for (const auto& marker : markers) {
    if (marker.type == "REPLY" || marker.type == "NOTIFY") answered = true;
    if (marker.type == "REPLY") {
      // The target is worked out from the inbound line, so every REPLY in one answer goes to the
      // same recipient.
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
  return answered;
}

void PsycheWrapper::refresh_session_if_due() {
  // Uses the steady clock, so changes to the wall clock neither force nor delay a refresh.
  if (services_.steady_now() - last_fresh_launch_ <= kRefreshAge) return;
  log_.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
  const std::string previous = session_uuid_;
  if (auto fresh = init_session(); fresh) {
    // The boot record is written only for a session whose first turn succeeded.
    emit_inwrapper_boot();
  } else {
    // The new session may not exist; the old one still answers.
    log_.log(fmt::format("24h daily refresh failed ({}); keeping session {}", fresh.error(),
                         previous));
    // init_session had already published the new id before its turn, so the old one is restored
    // and published again. last_fresh_launch_ keeps the failed attempt's time, so the next try
    // waits another day.
    session_uuid_ = previous;
    publish_state();
  }
}

}  // namespace yav::wrapper
