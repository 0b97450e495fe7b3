// The doctor's checks of what message transport and the Psyche wrapper leave behind: the
// registry of listeners, the wrappers' pid files and the size of each spool.
#pragma once

#include <chrono>
#include <vector>

#include "doctor/diag.h"

namespace yav::doctor {

/// How long the registry probe waits for a listener's port to accept. Every row whose process
/// is the listener is probed at once, each with this deadline.
inline constexpr std::chrono::milliseconds kProbeDeadline{200};

/// A spool holding more rows, or more body characters, than these is reported.
inline constexpr std::int64_t kSpoolMaxMessages = 100;
inline constexpr std::int64_t kSpoolMaxBody = 512000;

/// Delivered spool rows older than this are removed by `doctor --fix`; undelivered rows never.
inline constexpr std::chrono::hours kDeliveredRetention{24 * 7};

/// "registry": a row is alive when its process is this home's listener of its id, as a
/// sender asks, and its port answers; `fix` removes the rows whose process is seen to be no
/// such listener (gone, or another process), as a sender drops them. A row whose process
/// cannot be seen is named and kept.
DiagResult check_registry(bool fix);
/// Psyche wrapper pid files naming a process that is gone (`fix` deletes them), and Psyches
/// whose wrapper marked their first turn as failed.
std::vector<DiagResult> check_pid_files(bool fix);
/// Spools over the limits; `fix` removes their delivered rows older than the retention.
std::vector<DiagResult> check_spool_capacity(bool fix);

}  // namespace yav::doctor
