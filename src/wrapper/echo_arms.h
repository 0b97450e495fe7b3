// The wrapper's calls into the echo commune: the cadence gate run at the top of every pass,
// the forced start that a FIRE_ECHO_COMMUNE_NOW control message asks for, the detached
// start both use, the control message's arm, and the orphan path's blocking run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::wrapper {

/// What the echo-commune calls need of the running wrapper.
class EchoHost {
 public:
  virtual ~EchoHost() = default;
  /// The program's own executable, started again as `_echo-commune`.
  virtual const std::filesystem::path& exe() const = 0;
  virtual const std::string& self_id() const = 0;
  virtual const std::string& psyche_id() const = 0;
  /// The Psyche's Claude Code session id.
  virtual const std::string& session_uuid() const = 0;
  /// Appends one line to the wrapper log.
  virtual void log_line(std::string_view message) = 0;
  /// Makes the next inner poll wake after `seconds` (once), so a held-back fire is retried
  /// near the end of its window.
  virtual void set_next_pulse_override(std::uint64_t seconds) = 0;
};

/// The interface the fire arm acts on.
class FireDispatcher {
 public:
  virtual ~FireDispatcher() = default;
  /// Starts a forced echo commune over `prior_uuid`'s transcript.
  virtual void dispatch_force(std::string_view prior_uuid, bool forward_to_self,
                              std::string_view source) = 0;
  virtual void log_line(std::string_view message) = 0;
};

/// The cadence gate, once per pass: may start a detached echo commune, may set the next
/// pulse override; never blocks and never ends the loop.
void fire_echo_commune_if_due(EchoHost& host);

/// The forced start for a FIRE_ECHO_COMMUNE_NOW message, outside the cadence gate.
void fire_echo_commune_force(EchoHost& host, std::string_view prior_uuid, bool forward_to_self,
                             std::string_view source);

/// Starts `<exe> _echo-commune [--force] [--forward-to-self] <session> <self> <psyche>`
/// detached, without waiting.
void fire_echo_commune_inner(EchoHost& host, std::string_view session_uuid, bool force,
                             bool forward_to_self);

/// True when `msg` (one message line) was a FIRE_ECHO_COMMUNE_NOW control message that was
/// consumed; false hands it on to the other arms.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view msg);

/// How the orphan path's blocking echo commune ended.
struct DispatchOutcome {
  bool spawned = false;
  int exit_code = -1;  ///< -1 when it ended by a signal or was stopped at its limit
  std::size_t stdout_bytes = 0;
  std::size_t stderr_bytes = 0;
  std::string error;  ///< why it could not start
  bool operator==(const DispatchOutcome&) const = default;
};

/// Runs `<exe> _echo-commune --force <self_session_uuid> <self_id> <psyche_id>` and waits for
/// it, at most `limit`; only the byte counts of its output are kept. The session id only
/// ever fills its own slot, so it cannot become a flag.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     std::string_view self_session_uuid, std::string_view self_id,
                                     std::string_view psyche_id, std::chrono::milliseconds limit);

}  // namespace yav::wrapper
