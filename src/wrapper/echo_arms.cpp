#include "wrapper/echo_arms.h"

#include "platform/child.h"

namespace yav::wrapper {

void fire_echo_commune_if_due(EchoHost& /*host*/) {}

void fire_echo_commune_force(EchoHost& /*host*/, std::string_view /*prior_uuid*/,
                             bool /*forward_to_self*/, std::string_view /*source*/) {}

void fire_echo_commune_inner(EchoHost& /*host*/, std::string_view /*session_uuid*/,
                             bool /*force*/, bool /*forward_to_self*/) {}

bool handle_fire_echo_commune_arm(FireDispatcher& /*dispatcher*/, std::string_view /*msg*/) {
  return false;
}

DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     std::string_view self_session_uuid, std::string_view self_id,
                                     std::string_view psyche_id, std::chrono::milliseconds limit) {
  platform::ChildSpec spec;
  spec.argv = {exe.string(), "_echo-commune", "--force", std::string(self_session_uuid),
               std::string(self_id), std::string(psyche_id)};
  spec.timeout = limit;
  auto ran = platform::run_captured(spec);
  DispatchOutcome outcome;
  if (!ran) {
    outcome.error = ran.error().message;
    return outcome;
  }
  outcome.spawned = true;
  outcome.exit_code = ran->timed_out ? -1 : ran->exit_code;
  outcome.stdout_bytes = ran->out.size();
  outcome.stderr_bytes = ran->err.size();
  return outcome;
}

}  // namespace yav::wrapper
