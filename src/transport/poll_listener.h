// The listener of one perch (`yav poll`): takes messages from wake frames, the spool and the
// inbox, prints each as EVENT lines, fires the perch's alarms, announces the Self's drop
// files to its Psyche, and hands itself off to a newer installed executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace yav::transport {

/// Exit status of a one-shot listener that could not mark a message it handed out, or could
/// not have marked the next one (a full disk): the next run would hand it out again, so its
/// starter waits a while first.
inline constexpr int kSpoolMarkFailedExitCode = 3;

/// Set by the Psyche wrapper for its inner poll: the wrapper's own pid, which the Psyche
/// perch records as its parent. The poll lives for one message and its own parent (the
/// spawner's supervisor) ends with it; the wrapper is what lives between two polls.
inline constexpr const char* kWrapperPidEnv = "YAV_WRAPPER_PID";

/// The options of one listener, as `yav poll` takes them.
struct PollOptions {
  std::string id;
  std::string mode = "listen";
  bool setup = false;
  bool live = false;
  bool psyche = false;  ///< wins over `live`
  std::uint64_t timeout_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> pulse_interval;  ///< seconds
  std::optional<std::string> parent;
  bool once = false;
  /// The program's version, shown in the readiness line.
  std::string version;
};

/// The alarms of the listener's own perch. The hook handlers' alarm file stands behind it;
/// the listener only asks when to wake and tells it to fire.
class ListenerAlarms {
 public:
  virtual ~ListenerAlarms() = default;
  /// The next alarm still to come (Unix seconds); none when nothing is scheduled ahead.
  virtual std::optional<std::int64_t> next_due() = 0;
  /// Stores every due alarm as a message in the perch's spool.
  virtual void fire_due() = 0;
};

/// The point in monotonic time at which the next wait ends: the accept time-out from now,
/// but never past the next alarm's second (a due alarm ends the wait at once).
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t accept_timeout_ms,
                                                            std::optional<std::int64_t> next_alarm);

/// A drop file of the Self in its project's `.claude` folder.
struct DropFile {
  std::string kind;  ///< "commune" or "signoff"
  std::string path;  ///< absolute, forward slashes
  bool operator==(const DropFile&) const = default;
};

/// The drop files of `id` in `dir/.claude`: `<id>-commune.md`, then `<id>-signoff.md`.
std::vector<DropFile> scan_drop_files(const std::filesystem::path& dir, std::string_view id);

/// The scanned drop files not yet announced by this listener, in scan order; `seen` keeps
/// the announced paths that still exist, so a file that comes back is announced again.
std::vector<DropFile> dedupe_drops(std::set<std::string>& seen,
                                   const std::vector<DropFile>& scanned);

/// A message taken from a frame, an inbox file or a spool row.
struct ReceivedMessage {
  std::string sender;  ///< empty when the text names none
  std::string body;
};

/// Splits a delivered text: "__REPLY_TO__:{sender}\n{body}" or a bare body. With
/// `framed` (a frame payload or inbox file) the one line feed the writer appended is dropped.
ReceivedMessage split_received(std::string_view text, bool framed);

/// The command that runs a live Self's listener, as the agent arms it with the Monitor tool:
/// in the form the model's shell reads (`base::shell_command`).
std::string live_listener_command(const std::filesystem::path& exe, std::string_view id);

/// The one line a live Self's listener prints when it ends itself before the Monitor's
/// deadline: it tells the model to re-arm the Monitor, with the exact call.
std::string live_rearm_notice(const std::filesystem::path& exe, std::string_view id);

/// Runs the listener until it ends and returns the exit status: 0 after a normal end, 2 when
/// a hand-off is left to the Psyche wrapper, 1 when the perch cannot be set up. Message
/// lines go to `out`; the readiness line and diagnostics to standard error. `alarms` may be
/// null (no alarms are fired then).
int run_poll(const PollOptions& options, ListenerAlarms* alarms, std::FILE* out = stdout);

}  // namespace yav::transport
