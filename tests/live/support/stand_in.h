// Processes that stand in for yav's own supervisors, or for whatever a stale pid may name by
// now: an idle program started under a chosen name, with chosen arguments and home. They are
// started and ended through the platform layer, so the same stand-ins serve on Windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::live::testing {

/// A fake program of the test build by its name: the Windows program (fakes/win/<name>.exe)
/// where it was built, else the Linux one.
inline std::filesystem::path fake_program(const std::string& name) {
  const auto windows = platform::path_from_utf8(YAV_FAKES_DIR "/win/" + name + ".exe");
  std::error_code ec;
  if (std::filesystem::exists(windows, ec)) return windows;
  return platform::path_from_utf8(YAV_FAKES_DIR "/" + name);
}

/// Waits (generously) until `pid` no longer runs; true when it ended.
inline bool wait_until_ended(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (platform::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StandIn {
 public:
  struct Options {
    /// The program's name as the system shows it; "" starts the idle program as "idle".
    std::string name;
    /// The words after the program.
    std::vector<std::string> args;
    /// QVL_HOME of the process; none keeps ours.
    std::optional<std::filesystem::path> home;
    /// A request to end (SIGTERM) is ignored, so only a forced end stops it.
    bool ignore_term = false;
  };

  /// `folder` holds the copy through which the idle program runs under `name`.
  StandIn(const std::filesystem::path& folder, const Options& options) {
    const std::filesystem::path idle = fake_program("idle");
    std::filesystem::path program = idle;
    if (!options.name.empty()) {
      std::filesystem::create_directories(folder);
      program = folder / platform::path_from_utf8(options.name);
      if (program.extension() != idle.extension()) program += idle.extension();
      std::error_code ec;
      std::filesystem::copy_file(idle, program, ec);
    }
    platform::ChildSpec spec;
    spec.argv = {platform::utf8_of(program)};
    spec.argv.insert(spec.argv.end(), options.args.begin(), options.args.end());
    if (options.home) spec.env.emplace_back("QVL_HOME", platform::utf8_of(*options.home));
    if (options.ignore_term) spec.env.emplace_back("YAV_IDLE_IGNORE_TERM", "1");
    if (auto pid = platform::spawn_detached(spec)) pid_ = *pid;
    // Running once its command line is the one asked for (on Linux: the exec has happened).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ != 0 && std::chrono::steady_clock::now() < deadline) {
      auto now = platform::read_command_line(pid_);
      if (now && now->size() == spec.argv.size() &&
          (spec.argv.size() < 2 || (*now)[1] == spec.argv[1])) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~StandIn() { end(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint32_t pid() const { return pid_; }
  bool running() const { return pid_ != 0 && platform::is_process_alive(pid_); }
  void end() {
    if (pid_ == 0) return;
    platform::terminate_process(pid_);
    wait_until_ended(pid_);
    pid_ = 0;
  }

 private:
  std::uint32_t pid_ = 0;
};

/// The name under which this test program runs: what a stand-in takes to pass for "this
/// program".
inline std::string own_program_name() {
  return platform::utf8_of(platform::self_executable().filename());
}

}  // namespace yav::live::testing
