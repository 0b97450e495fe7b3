// `cleanup-session [SESSION_ID]`: stops and cleans every perch of one Claude Code session,
// and the SessionEnd hook's use of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace yav::doctor {

/// How one clean-up runs.
struct CleanupOptions {
  /// Wakes the Psyche wrapper of each live Self (so it sees at once that its Self is gone and
  /// ends the pair with a final save), ends the perches' listeners (a grace to end by
  /// themselves, then SIGTERM, then SIGKILL) and then removes the working perches. Without it
  /// the perches are only soft-stopped, which takes no time; a later run with it finishes the
  /// job.
  bool finish = true;
  /// Prints one status line per perch on standard error.
  bool report = true;
};

/// Cleans the perches whose record names `session_id` (else YAV_SESSION_ID, else a fresh id
/// that matches nothing): a Psyche perch is left to its wrapper; a working perch is removed
/// once its listener has ended, unless its spool holds undelivered messages; every other
/// perch, a live Self too, is soft-stopped (record and spool kept), so senders spool and
/// `list` shows it offline at once. Only a process that still is the perch's own
/// listener is ever signalled. Clears the hooks' session cache first. Returns how many perches
/// it handled.
std::size_t cleanup_session(const std::optional<std::string>& session_id,
                            const CleanupOptions& options);

/// The handler of `cleanup-session`; always 0.
int run_cleanup_session(const std::optional<std::string>& session_id);

}  // namespace yav::doctor
