// The Psyche wrapper: the detached process that keeps one Psyche session alive beside its
// Self. Each pass checks on the Self, runs the echo gate and the hand-off check, then blocks
// in a one-shot inner poll of the Psyche perch and handles every message that poll printed:
// control messages (sign-off, echo fire, drop files, pulses) are consumed, anything else
// becomes one resumed Claude turn whose REPLY and NOTIFY markers are delivered.
//
// One class, its jobs in their own files: the life and the pass loop (psyche_wrapper.cpp),
// the inner poll (inner_poll.cpp), the messages of a pass (pass_messages.cpp), the Claude
// turns (psyche_turns.cpp), the drop files (file_drop_consume.cpp), the watch on the Self
// (self_watch.cpp), the sign-off requests (signoff_requests.cpp), the hand-off
// (wrapper_handoff.cpp), the end (wrapper_end.cpp) and the children (wrapper_children.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/child.h"
#include "store/store_git.h"
#include "wrapper/echo_arms.h"
#include "wrapper/file_drop.h"
#include "wrapper/in_flight.h"
#include "wrapper/live_context_routing.h"
#include "wrapper/poll_output.h"
#include "wrapper/wrapper_log.h"
#include "wrapper/wrapper_services.h"

namespace yav::wrapper {

/// The command line of one wrapper and where it runs.
struct WrapperConfig {
  std::string self_id;
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  bool pulse_psyche = false;
  /// Started by a predecessor's hand-off (QVL_WRAPPER_HANDOFF=1): only then is a
  /// wrapper-state.json taken over.
  bool handoff_start = false;
  /// Started by `live start` for a pair that begins (`live::kWrapperNewPairEnv`), not by a
  /// hand-off or a revive: messages an ended pair held for another try are named to the
  /// Self, not answered.
  bool new_pair = false;
  std::filesystem::path exe;
  std::filesystem::path log_path;
};

/// The start of the message a Self gets when its Psyche's wrapper ends without a sign-off
/// while the Self lives.
inline constexpr std::string_view kPsycheEndedMarker = "PSYCHE_ENDED:";

class PsycheWrapper : public EchoHost,
                      public FireDispatcher,
                      public FileDropDispatcher,
                      public ResumeRespawnDispatcher {
 public:
  PsycheWrapper(WrapperConfig config, WrapperServices services, WrapperLimits limits);

  /// The whole life of the wrapper; the exit status of the process. Returns after the
  /// clean-up; a successful hand-off ends the process inside.
  int run();

  // The parts of a pass, public for tests.
  std::uint64_t select_pulse_period();
  std::vector<std::string> poll_arguments(std::uint64_t interval) const;
  /// True when the Self is gone for good: the final turn has run and the loop must end.
  bool check_orphan();
  bool self_alive() const;
  void drain_stale_init_signoffs();
  /// Starts a fresh Psyche session; why its turn failed, if it did.
  tl::expected<void, std::string> init_session();
  /// Why a hand-off returned: it was not the time (the Psyche perch is soft-stopped, or a
  /// start of the agent holds its start lock), or the successor could not be started.
  enum class HandoffAttempt { NotNow, Failed };
  /// Hands off to `target`: on success the process ends inside.
  HandoffAttempt perform_wrapper_handoff(const std::filesystem::path& target);
  bool final_session(std::string_view msg);
  std::optional<std::string> resume_session_checked(std::string_view msg);
  std::pair<std::optional<std::string>, int> resume_session_with_exit(std::string_view msg);
  void emit_inwrapper_boot();
  void cleanup();
  /// The refresh and hand-off clocks start from here.
  void set_last_fresh_launch(std::chrono::steady_clock::time_point at) { last_fresh_launch_ = at; }

  // EchoHost
  const std::filesystem::path& exe() const override { return config_.exe; }
  const std::string& self_id() const override { return config_.self_id; }
  const std::string& psyche_id() const override { return psyche_id_; }
  const std::string& session_uuid() const override { return session_uuid_; }
  // Every base names it: defined out of line, so its thunks are emitted with it alone
  // (mingw's LTO link refuses two thunks of one inline function from two objects).
  void log_line(std::string_view message) override;
  void set_next_pulse_override(std::uint64_t seconds) override { next_pulse_override_ = seconds; }
  // FireDispatcher (psyche_wrapper.cpp: the first virtual defined out of line, so the class's
  // vtable and destructor are emitted there alone)
  void dispatch_force(std::string_view prior_uuid, bool forward_to_self,
                      std::string_view source) override;
  // FileDropDispatcher (file_drop_consume.cpp)
  FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override;
  // ResumeRespawnDispatcher
  std::pair<std::optional<std::string>, int> resume(std::string_view prompt) override {
    return resume_session_with_exit(prompt);
  }

  std::uint32_t gen() const { return gen_; }
  bool pulse_psyche() const { return pulse_psyche_; }
  bool hydrated_from_handoff() const { return hydrated_; }
  std::optional<std::uint64_t> next_pulse_override() const { return next_pulse_override_; }

 private:
  /// TurnFailed: the line's Claude turn failed and answered nothing (`failed_turn_` says
  /// why); the message is to be held for another turn.
  enum class LineOutcome { Continue, BreakLoop, TurnFailed };
  /// How the loop ended: a sign-off's final turn, the Self gone, or anything else.
  enum class Ending { SignOff, SelfGone, Other };
  struct PollResult {
    int exit_code = -1;
    std::string out;
  };
  /// How an ordinary turn ended.
  struct TurnResult {
    std::optional<std::string> reply;
    int exit_code = -1;
    /// Why it did not end well (it could not start, exited non-zero, was stopped at its time
    /// limit); none when it did.
    std::optional<std::string> failure;
    bool timed_out = false;
  };
  struct FailedTurn {
    std::string reason;
    bool timed_out = false;
  };

  // The life (psyche_wrapper.cpp)
  /// A cold start opens a fresh session; a successor goes on with the one handed over.
  void open_session();
  bool psyche_ready() const;

  // The inner poll (inner_poll.cpp)
  std::optional<PollResult> poll_psyche();
  /// Counts a poll that printed nothing; why the loop ends, when it must.
  std::optional<std::string> end_after_empty_poll();

  // The messages of a pass (pass_messages.cpp)
  LineOutcome handle_line(const std::string& line);
  /// Handles the lines of one pass, each recorded as in flight until its handling ends.
  LineOutcome handle_pass(const std::vector<std::string>& lines);
  /// Runs what a wrapper before this one left in flight; before the first poll.
  LineOutcome run_recorded_turns();
  /// The turn of a message no arm consumed, and the delivery of its answer.
  LineOutcome answer_message(const std::string& line, bool pulse);
  /// After a failed turn: holds the message for another turn, or gives it up.
  void hold_failed_turn(const std::string& line, std::optional<std::uint64_t> id);
  /// Drops a message nothing will answer, and tells the Self which, why and what to do
  /// (with `pair_ended`, nothing about the Psyche's turns: the pair is over).
  void give_up_message(const std::string& line, std::optional<std::uint64_t> id,
                       std::string_view reason, bool pair_ended = false);
  /// The pair ended while messages waited for another try: each is named to the Self and
  /// leaves the record.
  void give_up_held_messages();
  /// Gives each held message whose pause is over its next turn.
  void run_due_retries();
  /// How long until the next held message is due; none when none is held.
  std::optional<std::chrono::milliseconds> next_retry_wait() const;

  // The Claude turns (psyche_turns.cpp)
  platform::ChildSpec claude_spec(std::vector<std::string> args, std::string input) const;
  TurnResult resume_turn(std::string_view msg);
  /// Delivers the answer's markers; true when it carried a REPLY or NOTIFY.
  bool deliver_markers(const std::string& line, const std::string& reply);
  /// Starts a fresh session once the current one is a day old, keeping the old one when the
  /// fresh one's first turn fails.
  void refresh_session_if_due();
  /// The Psyche cannot run: says so to the Self, in the Psyche perch and in the log.
  void report_first_turn_failure(std::string_view reason);
  /// A turn that ended well takes back an earlier failure report.
  void note_turn_result(const platform::ChildResult& ran);
  /// The commit step and live-context routing after a turn; `before` is the agent's
  /// live_context.md as the turn found it (none after the final turn). Ensures the agent's
  /// worktree once for all the turn's store work, and returns it for the sessions log.
  tl::expected<std::filesystem::path, store::TrackedError> route_after_turn(
      const std::optional<std::string>& prompt, const std::optional<LiveContextSnapshot>& before);
  /// Files the body of a commune the Self sent straight to its Psyche, before its turn.
  void file_direct_commune(std::string_view line);
  /// The time a turn's first line and the orphan path's sign-off carry: local, with offset.
  static std::string turn_time();

  // The drop files (file_drop_consume.cpp)
  std::string timestamp() const;

  // The watch on the Self (self_watch.cpp)
  bool self_ready() const;
  /// The Self's record names its Claude Code process, and that process has ended.
  bool self_session_ended() const;

  // The sign-off requests (signoff_requests.cpp)
  bool init_signoff_pending() const;
  /// True when the init_signoff `line` carries the token its sign-off left in the Psyche
  /// perch (which it then uses up): only a sign-off of this Self ends the pair.
  bool signoff_request_trusted(std::string_view line) const;

  // The hand-off (wrapper_handoff.cpp)
  /// A successor takes over the record its predecessor left.
  void take_over_handed_state();
  void publish_state();
  std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point at) const;
  std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch) const;
  void try_handoff(std::string_view found_line, std::string_view failed_line);
  /// The inner poll left a hand-off to the wrapper; true when it was acted on (tried, or
  /// its target is still backed off), so an empty poll is no sign of a broken one.
  bool handoff_on_deferral();
  bool handoff_backed_off(const std::filesystem::path& target) const;
  /// No hand-off to `target` for `wait`, and the inner poll is told not to defer to it
  /// meanwhile.
  void back_off_handoff(const std::filesystem::path& target, std::chrono::milliseconds wait);
  /// When the back-off ends, on the machine's clock, for the inner poll: from then on it
  /// defers to the target again.
  std::int64_t handoff_retry_at() const;

  // The end (wrapper_end.cpp)
  /// The end of `run`: the Self is told of an end it did not ask for, then the clean-up.
  void finish(Ending ending, std::string_view why);
  void tell_self_of_end(std::string_view why);

  // The children (wrapper_children.cpp)
  tl::expected<platform::ChildResult, platform::SpawnError> run_child(
      const platform::ChildSpec& spec) const;

  WrapperConfig config_;
  WrapperServices services_;
  WrapperLimits limits_;
  WrapperLog log_;
  /// Whether the log has said that the host's job keeps our children inside it.
  mutable bool told_inside_host_job_ = false;
  std::string psyche_id_;
  InFlightRecord in_flight_;
  /// Why the last line's turn failed, when its handling said TurnFailed.
  std::optional<FailedTurn> failed_turn_;
  /// When each held message (by its in-flight id) is due for its next turn; the record keeps
  /// the same on the wall clock for the wrappers after this one.
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> retry_due_;
  std::string session_uuid_;
  std::uint32_t gen_ = 0;
  bool pulse_psyche_ = false;
  std::string cli_binary_ = "claude";
  std::uint32_t iteration_ = 0;
  /// Inner polls in a row that printed nothing.
  int consecutive_empty_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_fresh_launch_;
  /// Unix seconds at which this generation began; carried across hand-offs.
  std::int64_t gen_start_epoch_ = 0;
  std::optional<std::uint64_t> next_pulse_override_;
  bool hydrated_ = false;
  bool live_ctx_route_in_flight_ = false;
  /// The store's configuration checks, kept across turns while its files stay unchanged.
  store::GitConfigChecks git_checks_;
  bool self_seen_alive_ = false;
  /// The last poll ran only to bound the wait (no pulse period): its PULSE_TRIGGER is no pulse.
  bool bound_wake_ = false;
  std::optional<std::filesystem::path> failed_target_;
  std::chrono::steady_clock::time_point failed_at_{};
  std::chrono::milliseconds failed_retry_{0};
};

/// `_psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME> <1|0>`.
int run_psyche_wrapper(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                       std::string_view session_name, std::string_view pulse_psyche);

}  // namespace yav::wrapper
