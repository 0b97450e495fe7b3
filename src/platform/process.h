// Process liveness, termination and the process table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::platform {

/// True when `pid` names a running process. Pid 0, pids above INT_MAX and processes that
/// have ended (a zombie on Linux) are never alive; a process we may not examine is.
bool is_process_alive(std::uint64_t pid);

/// True when `pid` was told to end at once and has not finished yet: a killed process goes on
/// holding its files (and their locks) until the system has taken all of it down. Always false
/// on Windows, where an ended process lets go of its files as it ends.
bool is_process_ending(std::uint64_t pid);

/// Ends `pid` at once (SIGKILL; on Windows TerminateProcess with exit code 1). Refuses
/// (returns false) pid 0, pids above INT_MAX and our own pid. True when it was ended or was
/// already gone.
bool terminate_process(std::uint64_t pid);

/// Asks `pid` to end (SIGTERM; Windows has no such request for a process without a window,
/// so there it is ended as by `terminate_process`), with the same refusals. True when the
/// request was delivered or the process was already gone.
bool ask_process_to_end(std::uint64_t pid);

/// The arguments a process was started with, the program first; none when the process is
/// gone or its command line cannot be read (a kernel thread has none; on Windows, a process
/// still starting whose command line is not in place yet).
std::optional<std::vector<std::string>> read_command_line(std::uint32_t pid);

/// The environment a process was started with, one "NAME=value" each; none when the process
/// is gone or not ours to inspect.
std::optional<std::vector<std::string>> read_environment(std::uint32_t pid);

/// The value of `name` in an environment as `read_environment` gives it (the first entry of
/// that name wins, as with getenv); none when it is not set.
std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name);

/// A process's environment as read, not split into entries: cheaper than `read_environment`
/// when only a few names are looked up in it.
struct RawEnvironment {
  std::string text;  ///< the entries, each ended by a NUL
};

/// `read_environment`, unsplit; none in the same cases.
std::optional<RawEnvironment> read_raw_environment(std::uint32_t pid);

/// `environment_value` in a raw environment.
std::optional<std::string> environment_value(const RawEnvironment& environment,
                                             std::string_view name);

/// A path that leads to the working directory of process `pid` while it lives, to resolve
/// that process's relative paths from.
std::filesystem::path working_dir_of(std::uint32_t pid);

/// The calling process's id.
std::uint32_t current_pid();

/// The user the calling process acts as, as text that names it: the effective user id in
/// decimal on Linux, the SID of the process's token ("S-1-5-21-…") on Windows.
std::string current_user();

/// Whether a process runs as the user the calling process acts as.
enum class ProcessUser {
  Ours,     ///< it runs as this user
  Other,    ///< it runs as, or on behalf of, another user
  Unknown,  ///< cannot be told: the process is gone, or hidden from us
};

/// The user `pid` runs as, against `current_user()`: on Linux both the real and the
/// effective user of /proc/<pid>/status (a process started by another user, or switched to
/// another, is not ours); on Windows the user of the process's token.
ProcessUser process_user(std::uint32_t pid);

/// The decision of `process_user` on the text of Linux's /proc/<pid>/status (plain text, so
/// it is testable anywhere): `Ours` when the real and effective user ids of its `Uid:` line
/// are both `ours`, `Other` when either is not, `Unknown` when that line is missing or
/// malformed.
ProcessUser user_of_proc_status(std::string_view status, std::uint32_t ours);

/// One row of the process table.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  ///< 0 when the system reports none
  std::string name;              ///< the program's name (on Windows its executable file's)
  char state = '?';              ///< 'Z' for a zombie (Linux), 'R' for any other process
  /// The signal its parent gets when it ends (Linux only); none when unknown.
  std::optional<int> exit_signal;
  /// A copy of its parent that has not yet run a program of its own (Linux: between a fork or
  /// clone and its exec, when it still shows its parent's command line and environment).
  /// Never on Windows, where a process starts with its own program.
  bool before_exec = false;
};

/// Reads one process's row; none when the process does not exist (or vanished while being
/// read).
std::optional<ProcessInfo> read_process(std::uint32_t pid);

/// True when `info` names a process of this program: by the name the system shows for it (on
/// Linux the kernel's first 15 characters of our file's name, also once that file has been
/// replaced; on Windows our executable file's name in any case), or, for a process started
/// under another name (through a link, or as a file named otherwise), by the file it runs
/// (on Linux /proc/<pid>/exe, on Windows its image path): a file of our name, also one since
/// replaced or removed, or our very file (the same device and file number; on Windows the
/// volume serial and file index). A copy of this program under another name, run beside a
/// sender of another file, is not told.
bool is_this_program(const ProcessInfo& info);

/// Whether process `pid` runs the very file this process runs (the same device and file
/// number; on Linux of /proc/<pid>/exe, on Windows of its image path): a copy elsewhere, or
/// a file an update has since replaced, is another file. None when that cannot be learnt (a
/// process that has ended, or that this user may not look into).
std::optional<bool> runs_our_file(std::uint32_t pid);

/// Parses the text of Linux's /proc/<pid>/stat (plain text, so it is testable anywhere). The name
/// between the parentheses may itself hold blanks and ')', so the fields are read after the LAST
/// ')'. `name` is that parenthesised name (read_process prefers /proc/<pid>/comm). None when the
/// text is malformed.
std::optional<ProcessInfo> parse_proc_stat(std::string_view stat);

/// Where the parent-process walk reads process rows from; tests supply their own table.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  virtual std::uint32_t self_pid() const = 0;
  virtual std::optional<ProcessInfo> lookup(std::uint32_t pid) const = 0;
};

/// The real process table of this machine.
class RealProcessSource final : public ProcessSource {
 public:
  std::uint32_t self_pid() const override;
  std::optional<ProcessInfo> lookup(std::uint32_t pid) const override;
};

}  // namespace yav::platform
