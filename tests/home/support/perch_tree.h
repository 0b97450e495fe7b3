// Scaffolding for tests that build perch trees and git repositories in a temporary home.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/support/scratch.h"
#include "platform/child.h"

namespace yav::testing {

namespace fs = std::filesystem;

/// A test with QVL_HOME in a fresh scratch directory (`home()`), and `work()` beside it for
/// project directories.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() {
    env_.set("QVL_HOME", (scratch_.path() / "home").string());
    fs::create_directories(work());
  }
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path yavery() const { return home() / "yavery"; }
  fs::path work() const { return scratch_.path() / "work"; }

  ScratchDir scratch_;
  EnvGuard env_;
};

/// The compact record a listener writes; `pid` is the JSON text of the pid.
inline std::string perch_record(const std::string& id, const std::string& pid,
                                const std::string& state = "listener") {
  return fmt::format(
      R"({{"yav_id":"{}","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":{},)"
      R"("session_id":"sid","state":"{}"}})",
      id, pid, state);
}

/// Creates perch directory `dir` holding `info` as its `info.json` (none when empty).
inline void make_perch(const fs::path& dir, const std::string& info, bool ready = false) {
  fs::create_directories(dir);
  if (!info.empty()) spit(dir / "info.json", info);
  if (ready) spit(dir / "ready", "");
}

/// Sets `path`'s modification time `age` into the past (or the future for a negative age).
inline void age_path(const fs::path& path, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
  struct timespec times[2];
  for (auto& t : times) {
    t.tv_sec = secs.time_since_epoch().count();
    t.tv_nsec = 0;
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/// The pid of a child that has exited and been reaped: no process holds it now.
inline pid_t reaped_child_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

/// A child that has exited but is not reaped yet (a zombie) until destroyed.
class Zombie {
 public:
  Zombie() {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(0);
    // Wait (with a deadline) until /proc shows the exited child as a zombie.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto stat = slurp(fmt::format("/proc/{}/stat", pid_));
      if (stat && stat->find(") Z") != std::string::npos) return;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "child never became a zombie";
  }
  ~Zombie() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

/// Runs git with a configuration isolated from the machine's and the user's.
class IsolatedGit {
 public:
  explicit IsolatedGit(const fs::path& scratch) : home_(scratch / "git-home") {
    fs::create_directories(home_);
    spit(home_ / "empty.gitconfig", "");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", (home_ / "empty.gitconfig").string());
    env_.set("HOME", home_.string());
    env_.set("GIT_CEILING_DIRECTORIES", scratch.string());
  }

  /// Runs `git <args>` in `dir` and fails the test when it does not succeed.
  void run(const fs::path& dir, std::vector<std::string> args) {
    yav::platform::ChildSpec spec;
    spec.argv = {"git", "-C", dir.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = std::chrono::seconds(30);
    auto result = yav::platform::run_captured(spec);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->success()) << result->err;
  }

  /// `git init -b main` in a new directory `dir`.
  void init(const fs::path& dir) {
    fs::create_directories(dir);
    run(dir, {"init", "-q", "-b", "main"});
  }

 private:
  fs::path home_;
  EnvGuard env_;
};

/// Changes the current directory for the lifetime of the object.
class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~CurrentDir() { fs::current_path(previous_); }
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  fs::path previous_;
};

}  // namespace yav::testing
