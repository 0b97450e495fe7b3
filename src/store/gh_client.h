// The GitHub command-line client `gh`, which creates the sync remote.
#pragma once

#include <chrono>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace yav::store {

/// How long `gh_present` gives `gh --version`.
inline constexpr std::chrono::milliseconds kGhProbeLimit{500};

/// True when `gh --version` starts and exits with status 0 within `limit`; a `gh` that is
/// missing answers at once, one that hangs is killed at the limit and counts as absent.
/// Prints nothing.
bool gh_present(std::chrono::milliseconds limit = kGhProbeLimit);

/// How one `gh` call ended.
struct GhOutcome {
  bool started = false;    ///< false: `gh` could not be run at all
  bool timed_out = false;  ///< stopped at its time limit
  /// Standard output went past the capture limit: `out` is only its start, and no answer
  /// of gh is that long, so the call counts as failed.
  bool capped = false;
  int exit_code = -1;
  std::string out;
  std::string err;
  bool ok() const { return started && !timed_out && !capped && exit_code == 0; }
};

/// Runs `gh <args…>` with standard input from /dev/null and both outputs captured; the
/// whole process group is killed at `limit`.
GhOutcome run_gh(const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace yav::store
