/*
 * Starts the echo commune child process in two ways. fire_echo_commune_if_due chooses one of two
 * .more-done sentinels and asks fire_decision whether its window has passed. While the window is
 * open it only shortens the next pulse; once it has passed, it looks up the Self's session and
 * starts a detached child, removing both sentinels after a successful start. The forced and inner
 * calls skip the gate and go straight to start_echo_child. dispatch_orphan_fire instead runs the
 * child and waits for it up to a limit, keeping only the sizes of its output.
 */
#include "wrapper/echo_arms.h"

#include <fmt/format.h>

#include "base/perch_record.h"
#include "home/layout.h"
#include "platform/child.h"
#include "platform/utf8_path.h"
#include "wrapper/echo_gate.h"
#include "wrapper/fire_echo.h"

namespace yav::wrapper {

namespace {

// The Self's current Claude Code session, whose transcript a cadence echo commune reads.
std::optional<std::string> self_session(std::string_view self_id) {
  // No info file path for this Self means no session.
  auto file = home::info_file(self_id);
  if (!file) return std::nullopt;
  auto info = base::read_info_file(*file);
  // An info file whose session id is empty counts the same as a missing one.
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

bool start_echo_child(EchoHost& host, std::string_view session_uuid, bool force,
                      bool forward_to_self) {
  platform::ChildSpec spec;
  // argv[0] is this executable; build_inner_argv supplies the rest, starting with the
  // _echo-commune word.
  spec.argv.push_back(platform::utf8_of(host.exe()));
  for (std::string& word :
       build_inner_argv(session_uuid, host.self_id(), host.psyche_id(), force, forward_to_self)) {
    spec.argv.push_back(std::move(word));
  }
  // Double fork, new session, no standard streams: nothing waits for it and it leaves no
  // zombie however long the wrapper lives.
  auto pid = platform::spawn_detached(spec);
  if (!pid) {
    host.log_line(fmt::format("[ECHO-FIRE] _echo-commune spawn FAILED: {}", pid.error().message));
    return false;
  }
  host.log_line(fmt::format("[ECHO-FIRE] _echo-commune started (pid {}) session={} force={} "
                            "forward_to_self={}",
                            *pid, session_uuid, force, forward_to_self));
  return true;
}

}  // namespace

void fire_echo_commune_if_due(EchoHost& host) {
  auto paths = sentinel_paths(host.self_id(), host.psyche_id());
  if (!paths) return;
  auto chosen = pick_fresher_more_done(paths->nested, paths->flat);
  if (!chosen) return;
  const FireDecision decision = fire_decision(*chosen, echo_commune_window());
  switch (decision.kind) {
    case FireDecision::Kind::SkipNoSentinel:
      return;
    case FireDecision::Kind::SkipSentinelFresh:
      // The next wake is set to the time left in the window (with short_pulse_secs's floor), so
      // the sentinel is looked at again near when it falls due.
      host.set_next_pulse_override(short_pulse_secs(decision.remaining));
      return;
    case FireDecision::Kind::Fire:
      break;
  }
  auto session = self_session(host.self_id());
  if (!session) {
    host.log_line("[ECHO-GATE] sentinel due but the Self has no session id; sentinel removed");
    // The sentinel is removed here, so a Self with no session does not trigger this check on every
    // pass.
    remove_both_more_done(paths->nested, paths->flat);
    return;
  }
  host.log_line("[ECHO-GATE] sentinel due; firing cadence echo commune");
  // A start that failed keeps the sentinel, so the next pass tries again.
  if (start_echo_child(host, *session, false, false)) {
    remove_both_more_done(paths->nested, paths->flat);
  }
}

void fire_echo_commune_force(EchoHost& host, std::string_view prior_uuid, bool forward_to_self,
                             std::string_view source) {
  host.log_line(fmt::format(
      "[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
      prior_uuid, forward_to_self, source));
  fire_echo_commune_inner(host, prior_uuid, true, forward_to_self);
}

void fire_echo_commune_inner(EchoHost& host, std::string_view session_uuid, bool force,
                             bool forward_to_self) {
  (void)start_echo_child(host, session_uuid, force, forward_to_self);
}

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view msg) {
  // Names FireDispatcher as the template argument, so the call resolves to the template and does
  // not recurse into this function.
  return handle_fire_echo_commune_arm<FireDispatcher>(dispatcher, msg);
}

DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     std::string_view self_session_uuid, std::string_view self_id,
                                     std::string_view psyche_id, std::chrono::milliseconds limit) {
  platform::ChildSpec spec;
  // Each value is its own argv element in a fixed slot after --force, so no value is split or
  // shifted into another position.
  spec.argv = {platform::utf8_of(exe), "_echo-commune", "--force",
               std::string(self_session_uuid), std::string(self_id), std::string(psyche_id)};
  // Both outputs drained together (neither pipe can fill and stall the child), the whole
  // group stopped at the limit.
  spec.timeout = limit;
  auto ran = platform::run_captured(spec);
  DispatchOutcome outcome;
  if (!ran) {
    outcome.error = ran.error().message;
    return outcome;
  }
  outcome.spawned = true;
  // A run stopped at the limit reports -1 whatever exit code was recorded.
  outcome.exit_code = ran->timed_out ? -1 : ran->exit_code;
  outcome.stdout_bytes = ran->out.size();
  outcome.stderr_bytes = ran->err.size();
  return outcome;
}

}  // namespace yav::wrapper
