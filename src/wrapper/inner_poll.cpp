// The inner poll: a one-shot `poll <psyche> listen --psyche --once` child that blocks until
// the Psyche perch has messages or its pulse is due, and prints them one per line.
#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "transport/handoff.h"
#include "transport/poll_listener.h"
#include "wrapper/psyche_wrapper.h"
#include "wrapper/wrapper_children.h"

namespace yav::wrapper {
namespace {

using std::chrono::seconds;

constexpr int kMaxConsecutiveEmpty = 3;

}  // namespace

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
  // A held message's next turn is not kept waiting for a message or a pulse.
  if (auto wait = next_retry_wait()) {
    const auto secs = static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, std::chrono::ceil<seconds>(*wait).count()));
    if (secs < interval) {
      interval = secs;
      bound_wake_ = true;
    }
  }
  platform::ChildSpec spec;
  spec.argv = poll_arguments(interval);
  spec.env.emplace_back(transport::kUnderWrapperEnv, "1");
  spec.env.emplace_back(transport::kWrapperPidEnv, std::to_string(platform::current_pid()));
  // A target the wrapper backs off from is not deferred to until the back-off ends; from
  // then on the poll defers at its first pass, not only after its message or pulse.
  spec.env.emplace_back(transport::kHandoffFailedEnv,
                        failed_target_
                            ? std::optional<std::string>(platform::utf8_of(*failed_target_))
                            : std::nullopt);
  spec.env.emplace_back(transport::kHandoffRetryAtEnv,
                        failed_target_
                            ? std::optional<std::string>(std::to_string(handoff_retry_at()))
                            : std::nullopt);
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      seconds(std::min<std::uint64_t>(interval, 365ull * 86400)) + limits_.poll_margin);
  auto ran = run_child(spec);
  if (!ran) {
    log_.log(fmt::format("poll spawn FAILED: {}", ran.error().message));
    return std::nullopt;
  }
  log_.log(
      fmt::format("poll exited code={} stderr={}", ran->exit_code, child_error_text(ran->err)));
  if (ran->timed_out) log_.log("poll stopped at its time limit");
  return PollResult{ran->exit_code, base::decode_lossy(ran->out)};
}

std::optional<std::string> PsycheWrapper::end_after_empty_poll() {
  ++consecutive_empty_;
  log_.log(fmt::format(
      "poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and "
      "re-arming)",
      consecutive_empty_, kMaxConsecutiveEmpty));
  if (consecutive_empty_ >= kMaxConsecutiveEmpty) {
    log_.log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
    return "its inner poll returned nothing three times in a row";
  }
  if (!psyche_ready()) {
    log_.log("ready file gone after empty poll, exiting");
    return "its perch was stopped";
  }
  return std::nullopt;
}

}  // namespace yav::wrapper
