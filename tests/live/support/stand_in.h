// Processes that stand in for yav's own supervisors, or for whatever a stale pid may name by
// now: an idle program started under a chosen name, with chosen arguments and home.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"

namespace yav::live::testing {

class StandIn {
 public:
  struct Options {
    /// The program's name as the kernel shows it; "" starts the idle program as "idle".
    std::string name;
    /// The words after the program.
    std::vector<std::string> args;
    /// QVL_HOME of the process; none keeps ours.
    std::optional<std::filesystem::path> home;
    /// SIGTERM ignored, so only SIGKILL ends it.
    bool ignore_term = false;
  };

  /// `folder` holds the link through which the idle program runs under `name`.
  StandIn(const std::filesystem::path& folder, const Options& options) {
    std::filesystem::path program = YAV_FAKES_DIR "/idle";
    if (!options.name.empty()) {
      std::filesystem::create_directories(folder);
      program = folder / options.name;
      std::error_code ec;
      std::filesystem::create_symlink(YAV_FAKES_DIR "/idle", program, ec);
    }
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), options.args.begin(), options.args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.home) ::setenv("QVL_HOME", options.home->c_str(), 1);
      if (options.ignore_term) ::signal(SIGTERM, SIG_IGN);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Running once its command line is the one asked for (the exec has happened).
    for (int i = 0; i < 50000; ++i) {
      auto now = platform::read_command_line(pid());
      if (now && now->size() == words.size() && (words.size() < 2 || (*now)[1] == words[1])) {
        break;
      }
      ::usleep(1000);
    }
  }
  ~StandIn() { end(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

/// The name under which this test program runs: what a stand-in takes to pass for "this
/// program".
inline std::string own_program_name() {
  return platform::self_executable().filename().string();
}

}  // namespace yav::live::testing
