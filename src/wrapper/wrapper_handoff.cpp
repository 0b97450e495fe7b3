// The hand-off: when a newer plugin version is installed, a successor started from its
// program takes the session over through `wrapper-state.json` and this process ends. The
// record and its clock, the successor's start, the back-off after a start that failed, and
// the successor's side (taking the record over) live here.
#include <fmt/format.h>

#include <algorithm>

#include "base/atomic_write.h"
#include "home/perch_paths.h"
#include "home/wrapper_state.h"
#include "live/start.h"
#include "live/start_lock.h"
#include "platform/clock.h"
#include "platform/utf8_path.h"
#include "transport/handoff.h"
#include "wrapper/psyche_wrapper.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A hand-off that met a start of its agent under way tries again this soon.
constexpr std::chrono::seconds kHandoffLockedRetry{5};

}  // namespace

void PsycheWrapper::take_over_handed_state() {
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

bool PsycheWrapper::handoff_backed_off(const fs::path& target) const {
  return failed_target_ && transport::is_same_file(target, *failed_target_) &&
         services_.steady_now() - failed_at_ < failed_retry_;
}

void PsycheWrapper::back_off_handoff(const fs::path& target, std::chrono::milliseconds wait) {
  failed_target_ = target;
  failed_at_ = services_.steady_now();
  failed_retry_ = wait;
}

std::int64_t PsycheWrapper::handoff_retry_at() const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(failed_at_ + failed_retry_ -
                                                                 services_.steady_now());
  return platform::machine_clock_ms() + std::max<std::int64_t>(left.count(), 0);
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
  spec.argv = {platform::utf8_of(target),      "_psyche-wrapper",    config_.self_id,
               std::to_string(config_.period), std::to_string(gen_), config_.session_name,
               pulse_psyche_ ? "1" : "0"};
  spec.env.emplace_back(transport::kWrapperHandoffEnv, "1");
  // The successor goes on with this pair's held messages.
  spec.env.emplace_back(std::string(live::kWrapperNewPairEnv), std::nullopt);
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
  // Never waits for the program's answer: a program that is slow to answer, or never
  // answers, holds back no pass.
  auto target = services_.handoff_ready([this](std::string_view line) { log_.log(line); });
  if (!target) return;
  if (failed_target_ && !transport::is_same_file(*target, *failed_target_)) failed_target_.reset();
  if (handoff_backed_off(*target)) return;
  log_.log(fmt::format(fmt::runtime(found_line), platform::utf8_of(*target)));
  if (perform_wrapper_handoff(*target) == HandoffAttempt::Failed) log_.log(failed_line);
}

bool PsycheWrapper::handoff_on_deferral() {
  log_.log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
  bool deferred_and_tried = false;
  // The poll deferred to a program that answered: its answer is in the memory the two share.
  auto target = services_.handoff_ready([this](std::string_view line) { log_.log(line); });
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
  return deferred_and_tried;
}

}  // namespace yav::wrapper
