// Runs the built `yav` against a temporary home directory and watches its output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yav::e2e {

using namespace std::chrono_literals;

/// How long any single wait of a test may take before it fails.
inline constexpr std::chrono::milliseconds kWait{15000};
/// How long `run_yav` waits for its command to end: a command ends on its own, so the wait
/// only bounds one that hangs, and a loaded machine takes its time over a large spool write.
inline constexpr std::chrono::milliseconds kCommandWait{std::chrono::minutes(2)};

/// The setting that multiplies the time limits yav gives the programs it runs (git, gh, a
/// copy's `--version`), and the factor a test gives it when none of those limits is what it
/// tests: twenty times over, which a loaded machine meets (git's 500 ms become 10 s). A test
/// of one of those limits leaves it unset.
inline constexpr const char* kProgramLimitFactor = "YAV_PROGRAM_LIMIT_FACTOR";
inline constexpr const char* kPatientFactor = "20";

/// A fresh temporary folder with the home directory, Claude Code's folder, an empty git
/// configuration and a project directory; removed afterwards, once nothing of its home runs.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "qvl"; }
  std::filesystem::path claude_dir() const { return root_ / "claude"; }
  /// The working directory of every command: a plain folder, no repository.
  std::filesystem::path project() const { return root_ / "project"; }
  std::filesystem::path yavery() const { return home() / "yavery"; }

  /// Stops this home's Spine and Touch (`live stop <id>-spine`), so that no Psyche wrapper
  /// is revived from here on: before a test ends a wrapper on purpose. The destructor does
  /// it too, then stops every agent and listener, and fails the test if a Spine or Touch of
  /// this home still runs.
  void stop_supervisors() const;

  /// The environment every command gets, plus `extra` (a value of none removes it).
  std::vector<std::string> environment(
      const std::map<std::string, std::optional<std::string>>& extra = {}) const;

 private:
  std::filesystem::path root_;
};

/// What a finished command left.
struct RunResult {
  int exit_code = -1;  ///< -1 when it did not exit within the wait or died by a signal
  std::string out;
  std::string err;
};

/// A running `yav` (or other program) with its standard output and error captured.
class Process {
 public:
  struct Options {
    std::vector<std::string> env;
    std::filesystem::path cwd;
    /// Written to standard input, which is then closed; without it stdin is the null device.
    std::optional<std::string> input;
    /// Keep standard input open (a pipe) until `close_input`.
    bool hold_input = false;
    /// Standard output is a pipe whose read end is closed before the start (a reader that
    /// is gone).
    bool no_reader = false;
    /// Started without standard output at all (as `>&-` starts a program).
    bool closed_output = false;
  };

  Process(const std::vector<std::string>& argv, Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::uint32_t pid() const { return pid_; }

  /// Writes `text` to standard input and closes it.
  void close_input(const std::string& text = "");
  /// Writes `text` to standard input and keeps it open (`hold_input`).
  void write_input(const std::string& text);

  /// Waits until a complete line of standard output satisfies `match`; returns it.
  std::optional<std::string> wait_out_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds wait = kWait);
  /// The same for standard error.
  std::optional<std::string> wait_err_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds wait = kWait);
  /// Waits for the exit; -1 when it does not come in time, or when a signal or `kill` ended
  /// it.
  int wait_exit(std::chrono::milliseconds wait = kWait);

  /// Ends it at once, as a crash would: SIGKILL, or TerminateProcess on Windows.
  void kill();
  /// Asks it to end, as a user's request to stop does: SIGTERM, or on Windows the console's
  /// Ctrl+Break in its own process group.
  void terminate();

  /// Closes our end of its standard output: its reader is gone.
  void close_output();

  /// Everything read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  /// The complete lines of standard output read so far.
  std::vector<std::string> out_lines() const;

 private:
  // Reads what is available, waiting at most until `until`. False when both streams ended.
  bool pump(std::chrono::steady_clock::time_point until);
  std::optional<std::string> wait_line(bool err,
                                       const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds wait);

  // The system's handles of the process and of our ends of its pipes (harness_posix.cpp,
  // harness_win.cpp).
  struct Native;
  std::unique_ptr<Native> native_;
  std::uint32_t pid_ = 0;
  std::string out_;
  std::string err_;
  std::size_t out_seen_ = 0;
  std::size_t err_seen_ = 0;
};

/// The built `yav` (`yav.exe` on Windows), as an absolute path.
std::string yav_binary();
/// The version the built `yav` answers (`yav --version` without "yav "): an installed
/// version's folder bears it.
std::string yav_version();

/// Options for a process in the sandbox: its environment, the project as working directory.
Process::Options sandbox_options(const Sandbox& box);

/// Runs `yav args…` in the sandbox's project directory and waits for it (`kCommandWait`).
RunResult run_yav(const Sandbox& box, const std::vector<std::string>& args,
                  const std::string& input = "",
                  const std::map<std::string, std::optional<std::string>>& extra_env = {});

/// Starts `yav args…` in the sandbox's project directory.
std::unique_ptr<Process> start_yav(
    const Sandbox& box, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& extra_env = {},
    bool no_reader = false);

/// Polls `condition` until it holds or the wait runs out.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds wait = kWait);

/// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// The lines of `text` that end with a line feed, without it: a last line without one is
/// still being written (by a process, or to a file another process appends to).
std::vector<std::string> complete_lines(const std::string& text);

/// Writes `text` as the whole file, creating its folders first.
void write_file(const std::filesystem::path& path, const std::string& text);

/// True when `line` contains `text`.
inline std::function<bool(const std::string&)> contains(std::string text) {
  return [text = std::move(text)](const std::string& line) {
    return line.find(text) != std::string::npos;
  };
}

}  // namespace yav::e2e
