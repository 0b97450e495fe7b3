// Child processes: captured with a time limit, inherited, or detached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace yav::platform {

/// How much of each output stream a captured child keeps when the caller names no limit:
/// far above what any caller parses, far below what would exhaust memory.
inline constexpr std::size_t kDefaultOutputLimit = std::size_t{64} << 20;

/// What to start and how.
struct ChildSpec {
  /// argv[0] is looked up on PATH when it holds no '/'.
  std::vector<std::string> argv;
  /// Working directory of the child; the caller's when empty.
  std::optional<std::filesystem::path> cwd;
  /// Changes to the inherited environment, applied in order: a value sets the variable,
  /// none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  /// When true the child starts with an empty environment before `env` is applied.
  bool clear_env = false;
  /// Written to the child's stdin (then closed); without it stdin is /dev/null (on Windows
  /// the child then has no standard input at all).
  std::optional<std::string> stdin_data;
  /// The whole process group is killed and reaped when the child outlives this.
  std::optional<std::chrono::milliseconds> timeout;
  /// When set, looked at about every 50 ms while the child runs: once it reads true the
  /// child's whole group (on Windows its job) is ended as at the time limit, and the result
  /// says `timed_out`. Another thread that no longer wants the answer sets it.
  const std::atomic<bool>* give_up = nullptr;
  /// The most bytes kept of each captured stream; the rest is read and dropped, so a child
  /// that prints without end neither stalls nor exhausts our memory.
  std::size_t output_limit = kDefaultOutputLimit;
};

/// How a child ended.
struct ChildResult {
  int exit_code = -1;   ///< exit status, or -1 when it ended by a signal
  int term_signal = 0;  ///< the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out;          ///< captured stdout (empty when not captured)
  std::string err;          ///< captured stderr (empty when not captured)
  bool out_capped = false;  ///< stdout went past the output limit: `out` is only its start
  bool err_capped = false;  ///< the same for stderr
  /// Why not all of `stdin_data` reached the child (it closed its input first, …); empty
  /// when all of it was written.
  std::string input_error;
  /// Why the child's end could not be told (its status never came); empty when it could.
  /// `exit_code` is then -1.
  std::string wait_error;
  /// Windows: the job this process runs in forbids its children to break away, so the child
  /// ran inside it and ends whenever that job's owner ends it.
  bool inside_host_job = false;
  bool success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

enum class SpawnErrorKind { NotFound, Failed };

/// Why a child could not be started.
struct SpawnError {
  SpawnErrorKind kind = SpawnErrorKind::Failed;
  std::string message;  ///< e.g. "git: No such file or directory"
};

/// Runs a child in its own process group with stdout and stderr captured (drained together,
/// so neither pipe can fill and stall it) and waits for it. On the time limit the whole
/// group gets SIGKILL and is reaped; the result says `timed_out`. A child that exited in time
/// but left processes holding its output open keeps its own status: those are killed at the
/// limit and `timed_out` stays false. Works whether or not this process ignores SIGCHLD; the
/// child starts with no blocked signals and SIGPIPE and SIGCHLD at their defaults. Each
/// stream keeps at most `spec.output_limit` bytes; the result says which was capped. If the
/// caller dies while the child runs, the child's group gets SIGTERM, and SIGKILL 2 s later;
/// if an exception leaves this call, the child's group is killed and reaped before it goes
/// on. The time limit holds from the start: a child that never gets through its exec is
/// killed at it too.
tl::expected<ChildResult, SpawnError> run_captured(const ChildSpec& spec);

/// Runs a child that shares our stdout and stderr and waits for it (stdin as in `spec`).
tl::expected<ChildResult, SpawnError> run_inherited(const ChildSpec& spec);

/// Starts a child that outlives us: through a short-lived middle process that takes a new
/// session (setsid()) and is reaped at once, with /dev/null stdio. Nothing waits for the
/// child and no zombie is left. Returns the child's pid.
tl::expected<std::uint32_t, SpawnError> spawn_detached(const ChildSpec& spec);

/// True when `pid` is one of the copies of a process that supervise its children: it shows
/// its parent's command line without being that program at work.
bool is_child_supervisor(std::uint32_t pid);

/// `is_child_supervisor` of the process whose row `info` is, without reading it again.
bool is_child_supervisor(const ProcessInfo& info);

/// Looks `name` up on PATH the way the spawners do; none when it is not found.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

/// The error a spawner gives for running `name` (a name looked up on PATH) when it finds no
/// program of that name, with what it says; none when one is found. A path is not looked at.
std::optional<SpawnError> program_not_found(const std::string& name);

}  // namespace yav::platform
