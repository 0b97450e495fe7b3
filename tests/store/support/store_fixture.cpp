/*
 * Gives each store test a throwaway root folder from a fresh temporary directory, points HOME,
 * QVL_HOME and the global git configuration into it, and removes inherited git identity variables.
 * set_env saves each variable's earlier value in saved_env_ before changing it. TearDown replays
 * those saved values newest first, so a variable ends at its value from before SetUp. use_home,
 * fake_tool and hide_git change the environment without saving, so they rely on SetUp having
 * already saved QVL_HOME, COMPUTERNAME and PATH. LockHolder holds a worktree lock on a second
 * thread until it is destroyed.
 */
#include "store/support/store_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "platform/child.h"
#include "platform/environment.h"
#include "platform/file_times.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"
#include "store/worktree_lock.h"

namespace yav::store::testing {

namespace fs = std::filesystem;

namespace {

// An empty optional removes the variable instead of setting it to the empty string, which is how
// ScopedEnv and TearDown restore a variable that was absent.
void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    platform::set_env(name, *value);
  } else {
    platform::unset_env(name);
  }
}

}  // namespace

// previous_ is read in the initializer list after name_, which works because name_ is declared
// first. The value is captured before put_env changes it.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(platform::get_env(name_)) {
  put_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  put_env(name_, previous_);
}

void StoreTest::set_env(const std::string& name, const std::optional<std::string>& value) {
  // One entry is pushed per call. A second set_env of the same name saves the first call's new
  // value, but restoring in reverse order in TearDown still ends at the original.
  saved_env_.emplace_back(name, platform::get_env(name));
  put_env(name, value);
}

void StoreTest::SetUp() {
  auto made = platform::make_temp_directory("yav-store-");
  ASSERT_TRUE(made);
  root_ = fs::canonical(*made);
  // Written before GIT_CONFIG_GLOBAL points at it, so git finds an existing, empty file.
  write_file(global_config(), "");
  set_env("HOME", platform::utf8_of(root_));
  set_env("QVL_HOME", platform::utf8_of(root_ / "home"));
  set_env("GIT_CONFIG_NOSYSTEM", "1");
  set_env("GIT_CONFIG_GLOBAL", platform::utf8_of(global_config()));
  set_env("COMPUTERNAME", "host1");
  // The sync remotes of the tests are repositories on the local disk.
  set_env("YAV_TEST_LOCAL_REMOTES", "1");
  // PATH is set to its own current value, or to a fallback when unset, only so that the original
  // is saved. fake_tool and hide_git later overwrite PATH without saving it.
  set_env("PATH", platform::get_env("PATH").value_or("/usr/bin:/bin"));
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                           "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"}) {
    set_env(name, std::nullopt);
  }
}

void StoreTest::TearDown() {
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) put_env(it->first, it->second);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  fs::remove_all(root_, ec);
}

fs::path StoreTest::home() const {
  // Read from the environment on each call, so it follows use_home. When QVL_HOME is unset the
  // result is an empty path.
  return platform::path_from_utf8(platform::get_env("QVL_HOME").value_or(""));
}

fs::path StoreTest::tracked() const {
  return home() / "psyches" / "tracked";
}

void StoreTest::use_home(const std::string& name, const std::string& machine) {
  // Not saved in saved_env_. TearDown still restores both variables because SetUp saved them.
  platform::set_env("QVL_HOME", platform::utf8_of(root_ / name));
  platform::set_env("COMPUTERNAME", machine);
}

std::optional<std::string> StoreTest::try_git(const fs::path& dir,
                                              const std::vector<std::string>& args) {
  platform::ChildSpec spec;
  spec.argv = {"git", "-C", platform::utf8_of(dir)};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // A fixed author and committer, since SetUp removed the identity variables and the global
  // configuration is empty.
  spec.env = {{"GIT_AUTHOR_NAME", "Test"},
              {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
              {"GIT_COMMITTER_NAME", "Test"},
              {"GIT_COMMITTER_EMAIL", "test@example.invalid"}};
  spec.timeout = std::chrono::seconds(20);
  auto result = platform::run_captured(spec);
  // A failed run and a non-zero exit both give nullopt. Nothing from stderr is returned.
  if (!result || !result->success()) return std::nullopt;
  return std::string(base::trim_white_space(result->out));
}

std::string StoreTest::git(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = try_git(dir, args);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  // A non-fatal failure naming the whole command. The test goes on with an empty string.
  EXPECT_TRUE(out.has_value()) << "git -C " << dir << joined << " failed";
  return out.value_or("");
}

fs::path StoreTest::make_repo(const std::string& name) {
  const fs::path repo = root_ / name;
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "README", "hello\n");
  git(repo, {"add", "README"});
  git(repo, {"commit", "-q", "-m", "first commit"});
  return repo;
}

void StoreTest::fake_tool(const std::string& name, const std::string& body) {
  const fs::path bin = root_ / "bin";
  write_file(bin / name, "#!/bin/sh\n" + body + "\n");
  // Adds the owner's read, write and execute bits to those the file already had, so the script can
  // run.
  fs::permissions(bin / name, fs::perms::owner_all, fs::perm_options::add);
  // Prepends, so each call puts bin before earlier entries. After hide_git, bin comes before the
  // empty folder.
  platform::set_env("PATH", bin.string() + ":" + platform::get_env("PATH").value_or(""));
}

void StoreTest::hide_git() {
  const fs::path empty = root_ / "empty-bin";
  fs::create_directories(empty);
  // Replaces PATH instead of prepending, so no git is found unless a later fake_tool adds one.
  platform::set_env("PATH", platform::utf8_of(empty));
}

std::vector<std::string> StoreTest::subjects(const fs::path& dir, const std::string& rev) {
  std::vector<std::string> out;
  std::istringstream lines(git(dir, {"log", "--format=%s", rev}));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  // A path with no parent, such as a bare file name, skips creating folders.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Binary mode and truncation make the file hold exactly text, with no newline translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that failed to open gives nothing to the stream, so the result is the empty string.
  text << in.rdbuf();
  return text.str();
}

void age_file(const fs::path& path, long seconds_ago) {
  // Floors to whole seconds first. For example, now at 5.7 s past a minute with seconds_ago 60
  // gives 5 s past the minute before.
  const auto when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                    std::chrono::seconds(seconds_ago);
  ASSERT_TRUE(platform::set_modified_time(path, when)) << platform::utf8_of(path);
}

// thread_ is declared after held_ and release_, so both atomics are initialized before the thread
// can read them.
LockHolder::LockHolder(const fs::path& dir)
    : thread_([this, dir] {
        // The lock lives in this lambda's scope, so it is held until the wait loop ends.
        auto lock = lock_worktree(dir);
        // Set only once lock_worktree has returned, so the constructor's wait ends only after the
        // lock is held.
        held_ = true;
        while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }) {
  while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LockHolder::~LockHolder() {
  // Set before join so that the thread's loop can end and the join can return.
  release_ = true;
  thread_.join();
}

}  // namespace yav::store::testing
