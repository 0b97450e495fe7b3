// Scaffolding for tests that build perch trees and git repositories in a temporary home.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/support/scratch.h"
#include "platform/child.h"
#include "platform/file_times.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::testing {

namespace fs = std::filesystem;

/// A test with QVL_HOME in a fresh scratch directory (`home()`), and `work()` beside it for
/// project directories.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() {
    env_.set("QVL_HOME", yav::platform::utf8_of(scratch_.path() / "home"));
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
  const auto when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - age);
  ASSERT_TRUE(yav::platform::set_modified_time(path, when)) << yav::platform::utf8_of(path);
}

/// A pid that names no process: one past any that Linux or Windows hands out. (A child that
/// ended would do only for a moment: Windows gives its pid to the next process at once, which
/// on a busy machine made an ended Claude Code process look alive again.)
inline std::uint32_t reaped_child_pid() {
  return 0x7ffffff0;
}

/// Runs git with a configuration isolated from the machine's and the user's.
class IsolatedGit {
 public:
  explicit IsolatedGit(const fs::path& scratch) : home_(scratch / "git-home") {
    fs::create_directories(home_);
    spit(home_ / "empty.gitconfig", "");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", yav::platform::utf8_of((home_ / "empty.gitconfig")));
    env_.set("HOME", yav::platform::utf8_of(home_));
    env_.set("GIT_CEILING_DIRECTORIES", yav::platform::utf8_of(scratch));
  }

  /// Runs `git <args>` in `dir` and fails the test when it does not succeed.
  void run(const fs::path& dir, std::vector<std::string> args) {
    yav::platform::ChildSpec spec;
    spec.argv = {"git", "-C", yav::platform::utf8_of(dir)};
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
