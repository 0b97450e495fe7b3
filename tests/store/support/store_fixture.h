// A temporary home directory with git isolated from the user's configuration, and helpers
// to drive real git from tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/git_runner.h"
#include "store/remote_url.h"

namespace yav::store::testing {

/// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// Each test gets a fresh temporary folder holding the home directory (QVL_HOME), HOME, an
/// empty global git configuration, COMPUTERNAME "host1" and local sync remotes allowed
/// (`YAV_TEST_LOCAL_REMOTES`). Its git calls get a minute
/// each, so that what a test checks does not depend on the machine's speed; a test of a
/// time limit sets its own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const;
  std::filesystem::path tracked() const;
  /// The user's global git configuration file (empty unless a test writes it).
  std::filesystem::path global_config() const { return root_ / "gitconfig"; }

  /// Points QVL_HOME at `<root>/<name>` and COMPUTERNAME at `machine`: a second machine.
  void use_home(const std::string& name, const std::string& machine);

  /// Runs real git; fails the test when it exits non-zero. Returns stdout, trimmed.
  std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);
  /// Runs real git; none when it exits non-zero.
  std::optional<std::string> try_git(const std::filesystem::path& dir,
                                     const std::vector<std::string>& args);
  /// A fresh repository with one commit, for the parts that look at the user's repository.
  std::filesystem::path make_repo(const std::string& name);

  /// Writes a shell script named `name` into `<root>/bin` and puts that folder first on PATH.
  void fake_tool(const std::string& name, const std::string& body);
  /// PATH with only an empty folder: no git at all.
  void hide_git();

  /// The subjects (%s) of a branch's commits, newest first.
  std::vector<std::string> subjects(const std::filesystem::path& dir, const std::string& rev);

 private:
  std::filesystem::path root_;
  ScopedGitLimits limits_{GitLimits{std::chrono::minutes(1), std::chrono::minutes(1),
                                    std::chrono::minutes(1), std::chrono::minutes(1)}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  void set_env(const std::string& name, const std::optional<std::string>& value);
};

/// Skips the test where this build refuses the local sync remotes it syncs with: a build
/// without the test hooks (Release) accepts only GitHub remotes. Use it after SetUp, which
/// asks for local remotes.
#define YAV_SKIP_WITHOUT_LOCAL_REMOTES()                                                    \
  if (!::yav::store::local_remotes_allowed())                                               \
  GTEST_SKIP() << "this build has no test hooks, so it refuses the local sync remote this " \
                  "test needs"

/// Another holder of a folder's store lock (`lock_worktree`), from its construction until it
/// is destroyed: a thread of its own, which waits for it as another process would.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& dir);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

/// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
/// The whole file; the empty text when it cannot be read.
std::string read_text(const std::filesystem::path& path);
/// Sets a file's modification time `seconds_ago` seconds into the past.
void age_file(const std::filesystem::path& path, long seconds_ago);

}  // namespace yav::store::testing
