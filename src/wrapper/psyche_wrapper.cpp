#include "wrapper/psyche_wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/print.h"
#include "home/perch_paths.h"
#include "home/wrapper_state.h"
#include "live/start.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/program_to_start.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/handoff.h"
#include "transport/handoff_watch.h"
#include "transport/poll_listener.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;

// How long the wrapper waits after a poll that could not mark a message in its spool.
constexpr std::chrono::seconds kSpoolMarkFailedPause{10};

fs::path in_flight_file(const std::string& self_id) {
  auto perch = home::nested_perch_dir(self_id, self_id + "-psyche");
  return perch ? *perch / kInFlightFile : fs::path();
}

}  // namespace

PsycheWrapper::PsycheWrapper(WrapperConfig config, WrapperServices services, WrapperLimits limits)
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
  if (config_.handoff_start) take_over_handed_state();
}

void PsycheWrapper::dispatch_force(std::string_view prior_uuid, bool forward_to_self,
                                   std::string_view source) {
  fire_echo_commune_force(*this, prior_uuid, forward_to_self, source);
}

void PsycheWrapper::log_line(std::string_view message) {
  log_.log(message);
}

bool PsycheWrapper::psyche_ready() const {
  auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
  if (!perch) return false;
  std::error_code ec;
  return fs::exists(home::ready_file_at(*perch), ec);
}

void PsycheWrapper::open_session() {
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
}

int PsycheWrapper::run() {
  log_.log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen_,
                       config_.session_name, hydrated_));
  open_session();
  if (run_recorded_turns() == LineOutcome::BreakLoop) {
    finish(Ending::SignOff, "signed off");
    return 0;
  }
  Ending ending = Ending::Other;
  std::string why;
  for (;;) {
    ++iteration_;
    log_.log(fmt::format("poll iteration {} starting", iteration_));
    if (check_orphan()) {
      log_.log("orphan confirmed, breaking inner-poll loop");
      ending = Ending::SelfGone;
      break;
    }
    fire_echo_commune_if_due(*this);
    try_handoff("HANDOFF wrapper: new target={}",
                "HANDOFF wrapper: spawn failed, continuing as self");
    const bool ready = psyche_ready();
    log_.log(fmt::format("ready file exists: {}", ready));
    if (!ready) {
      log_.log("ready file gone before poll, exiting");
      why = "its perch was stopped";
      break;
    }
    refresh_session_if_due();
    run_due_retries();
    auto poll = poll_psyche();
    if (!poll) {
      why = "its inner poll could not be started";
      break;
    }
    const bool deferred_and_tried =
        poll->exit_code == transport::kHandoffDeferExitCode && handoff_on_deferral();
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
      if (auto end = end_after_empty_poll()) {
        why = *end;
        break;
      }
      continue;
    }
    consecutive_empty_ = 0;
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
    base::print(stderr, "{}\n", valid.error().message());
    return 1;
  }
  auto log_path = home::psyche_wrapper_log_file(self_id);
  auto pid_file = home::psyche_wrapper_pid_file(self_id);
  if (!log_path || !pid_file) {
    base::print(stderr, "INVALID_ID:{}\n", self_id);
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
  config.new_pair =
      !config.handoff_start && platform::get_env(std::string(live::kWrapperNewPairEnv)) == "1";
  // The inner polls and helpers start from the program installed now, also after an update
  // replaced the file this wrapper runs from.
  config.exe = platform::program_to_start();
  config.log_path = *log_path;
  // The hand-off check shares what it learns with the inner polls, in the Psyche's perch.
  std::optional<std::filesystem::path> handoff_memory;
  if (auto perch = home::nested_perch_dir(config.self_id, config.self_id + "-psyche")) {
    handoff_memory = *perch / platform::path_from_utf8(transport::kHandoffMemoryFile);
  }
  PsycheWrapper wrapper(std::move(config), WrapperServices::real(std::move(handoff_memory)),
                        WrapperLimits::from_env());
  return wrapper.run();
}

}  // namespace yav::wrapper
