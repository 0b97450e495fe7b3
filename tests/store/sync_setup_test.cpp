#include "store/sync_setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/program_limit.h"
#include "fakes/fake_gh.h"
#include "home/sync_settings.h"
#include "platform/child.h"
#include "platform/path_lock.h"
#include "store/async_pull.h"
#include "store/gh_client.h"
#include "store/payload_commit.h"
#include "store/remote_sync.h"
#include "store/support/store_fixture.h"
#include "store/worktree.h"
#include "store/worktree_list.h"
#include "store/worktree_lock.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using home::SyncSettings;
using home::SyncState;
using testing::StoreTest;

TEST(SyncSetupErrors, DisplayTexts) {
  const std::pair<SyncError, std::string> cases[] = {
      {SyncError::gh_missing(), "gh CLI not found on PATH"},
      {SyncError::gh_auth_missing(), "gh CLI is not authenticated"},
      {SyncError::scope_fallback_to_browser(),
       "gh token missing 'repo' scope \u2014 create the repo via browser"},
      {SyncError::repo_create_failed("  HTTP 403\n"), "gh repo create failed: HTTP 403"},
      {SyncError::io("settings.json: denied"), "settings.json write failed: settings.json: denied"},
      {SyncError::gh_unusable("`gh --version`: gh did not answer in time"),
       "gh gave no usable answer: `gh --version`: gh did not answer in time"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text) << error.debug();
  const SyncError git = SyncError::git_failed(GitError::nonzero("boom"));
  EXPECT_EQ(git.display().rfind("git push failed during seeding: ", 0), 0u);
  EXPECT_NE(git.display().find("boom"), std::string::npos);
  EXPECT_EQ(SyncError::repo_create_failed("x").debug(), "RepoCreateFailed(x)");
  EXPECT_EQ(SyncError::gh_missing().debug(), "GhMissing");
}

// The setting that multiplies the limits of the programs yav runs reaches git's and gh's: a
// stand-in that answers after 1 s misses a 200 ms limit, and meets twenty times that.
TEST_F(StoreTest, TheLimitFactorReachesGitAndGh) {
  using std::chrono::milliseconds;
  fake_tool("git", "sleep 1; echo 'git version 2.0'");
  fake_tool("gh", "sleep 1; echo 'gh version 2.0'");
  auto ask_git = [] { return run_git({"--version"}, std::nullopt, milliseconds(200)); };
  auto ask_gh = [] { return run_gh({"--version"}, milliseconds(200)); };
  ASSERT_FALSE(ask_git());
  EXPECT_EQ(ask_git().error().kind, GitError::Kind::Timeout);
  EXPECT_EQ(git_output_in({"--version"}, root(), milliseconds(200)), std::nullopt);
  EXPECT_TRUE(ask_gh().timed_out);

  testing::ScopedEnv patient(base::kProgramLimitFactorEnv, "20");
  EXPECT_EQ(ask_git().value_or("timed out"), "git version 2.0");
  EXPECT_EQ(git_output_in({"--version"}, root(), milliseconds(200)), "git version 2.0");
  EXPECT_TRUE(ask_gh().ok());
}

TEST_F(StoreTest, GhProbe) {
  {
    test::FakeGh gh(root() / "absent", false);
    EXPECT_FALSE(gh_present());
  }
  {
    test::FakeGh gh(root() / "hanging", true, "hang");
    EXPECT_FALSE(gh_present(std::chrono::milliseconds(200)));
  }
  test::FakeGh gh(root() / "present", true);
  EXPECT_TRUE(gh_present(std::chrono::seconds(30)));
  EXPECT_EQ(gh.calls(), "--version\n");
}

class SyncSetupTest : public StoreTest {
 protected:
  fs::path agent(const std::string& id) const { return tracked() / "agents" / id; }
  // A `git` first on PATH that logs every call, then runs the real one.
  fs::path log_git_calls() {
    const auto real_git = platform::find_on_path("git");
    EXPECT_TRUE(real_git);
    const fs::path log = root() / "git-calls.log";
    fake_tool("git",
              "echo \"$*\" >> '" + log.string() + "'\nexec '" + real_git->string() + "' \"$@\"");
    return log;
  }
};

TEST_F(SyncSetupTest, TwoMachinesSetUpOnceAndPullAtPromptTime) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  test::FakeGh gh(root(), true);
  const fs::path remote = gh.repos() / "qvl-agent-storage.git";

  use_home("machine-a", "host-a");
  ASSERT_TRUE(ensure_agent_worktree("alice"));
  auto url = accept_flow();
  ASSERT_TRUE(url) << url.error().display();
  EXPECT_EQ(*url, "file://" + (gh.repos() / "qvl-agent-storage.git").string());
  EXPECT_EQ(git(remote, {"rev-parse", "main"}),
            git(home() / "psyches/tracked/seed", {"rev-parse", "main"}));
  EXPECT_EQ(git(remote, {"rev-parse", "a-alice"}), git(agent("alice"), {"rev-parse", "HEAD"}));
  SyncSettings record = home::read_sync_settings();
  EXPECT_EQ(record.state, SyncState::Enabled);
  EXPECT_EQ(record.remote_url, *url);
  testing::write_file(agent("alice") / "live_context.md", "written on A\n");
  // A long limit per git call: the test must not depend on the machine's speed.
  ASSERT_TRUE(commit_agent_payload_with_timeout("alice", {"live_context.md"}, "from A",
                                                std::chrono::seconds(30)));
  sync_after_commit("a-alice", agent("alice"));
  EXPECT_EQ(git(remote, {"rev-parse", "a-alice"}), git(agent("alice"), {"rev-parse", "HEAD"}));

  // Run again: the same repository and record, nothing created twice.
  ASSERT_TRUE(accept_flow());
  EXPECT_EQ(home::read_sync_settings(), record);

  use_home("machine-b", "host-b");
  ASSERT_TRUE(ensure_agent_worktree("alice"));
  ASSERT_TRUE(accept_flow());  // the repository exists: B joins it
  async_pull("alice", "no-such-project");
  EXPECT_EQ(testing::read_text(agent("alice") / "live_context.md"), "written on A\n");
  EXPECT_EQ(home::read_sync_settings().consecutive_failures, 0u);

  size_t creates = 0;
  for (size_t at = 0; (at = gh.calls().find("repo create", at)) != std::string::npos; ++at)
    ++creates;
  EXPECT_EQ(creates, 1u);

  run_disable();
  record = home::read_sync_settings();
  EXPECT_EQ(record.state, SyncState::Failing);
  EXPECT_EQ(record.last_failure_reason, "user-disabled");
  EXPECT_TRUE(record.last_failure_ts);
  EXPECT_EQ(record.remote_url, *url);
  // Switched on again, the record is clean.
  ASSERT_TRUE(accept_flow());
  record = home::read_sync_settings();
  EXPECT_EQ(record.state, SyncState::Enabled);
  EXPECT_EQ(record.last_failure_reason, std::nullopt);
}

// Every git call that changes the seed's configuration (which its worktrees share) runs
// while the seed's lock is held, so that no two of them meet on git's own lock of the file.
// A `git` first on PATH looks whether the lock was free when it started and whether the
// file changed, and logs such a write.
TEST_F(SyncSetupTest, EveryWriteOfTheSeedsConfigurationHoldsTheSeedsLock) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  test::FakeGh gh(root(), true);  // before the `git` below: it sets PATH anew
  const auto real_git = platform::find_on_path("git");
  ASSERT_TRUE(real_git);
  const fs::path log = root() / "unlocked-writes.log";
  fake_tool("git", fmt::format(R"(seed="$QVL_HOME/psyches/tracked/seed"
before=$(cksum < "$seed/config" 2>/dev/null)
lock=held
if [ -d "$seed" ] && flock -n "$seed" true; then lock=free; fi
'{}' "$@"
status=$?
after=$(cksum < "$seed/config" 2>/dev/null)
if [ "$before" != "$after" ] && [ $lock = free ]; then
  echo "${{*#*local.invalid }}" >> '{}'
fi
exit $status)",
                               real_git->string(), log.string()));

  // A first start with sync on: the seed is made, and the new worktree gets the remote.
  use_home("machine-a", "host-a");
  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = "file://" + (gh.repos() / "elsewhere.git").string();
  ASSERT_TRUE(home::write_sync_settings(record));
  ASSERT_TRUE(ensure_agent_worktree("alice"));
  EXPECT_EQ(git(agent("alice"), {"remote"}), "origin");
  // Sync set up: the remote is pointed at the repository found.
  ASSERT_TRUE(accept_flow());
  EXPECT_EQ(git(agent("alice"), {"remote", "get-url", "origin"}),
            "file://" + (gh.repos() / "qvl-agent-storage.git").string());
  // On a machine without a remote yet, set-up adds it.
  use_home("machine-b", "host-b");
  ASSERT_TRUE(ensure_agent_worktree("alice"));
  ASSERT_TRUE(accept_flow());

  EXPECT_EQ(testing::read_text(log), "");
}

// The seed's lock kept by another holder past the wait: the set-up writes no remote into
// the seed's configuration, says why, and leaves sync off.
TEST_F(SyncSetupTest, ASeedLockNotHadIsNeverWrittenUnder) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  test::FakeGh gh(root(), true);
  ASSERT_TRUE(ensure_agent_worktree("alice"));
  const fs::path seed = home() / "psyches/tracked/seed";
  tl::expected<std::string, SyncError> url;
  {
    testing::LockHolder holder(seed);
    ScopedWorktreeLockWait short_wait(std::chrono::milliseconds(50));
    url = accept_flow();
  }
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().kind, SyncError::Kind::GitFailed) << url.error().debug();
  EXPECT_NE(url.error().display().find(seed.string() + ": busy (another yav process kept it "
                                                       "locked for more than the wait)"),
            std::string::npos)
      << url.error().display();
  EXPECT_EQ(git(agent("alice"), {"remote"}), "");
  EXPECT_EQ(home::read_sync_settings().state, SyncState::Unset);
}

TEST_F(SyncSetupTest, FailuresLeaveSyncOff) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  struct Case {
    bool present;
    const char* mode;
    SyncError::Kind kind;
    const char* says = "";  // in the display text
  };
  // A gh that is there but hangs or prints without end is not "not found": the text says
  // what happened.
  for (const Case& c :
       {Case{false, "ok", SyncError::Kind::GhMissing},
        Case{true, "hang", SyncError::Kind::GhUnusable, "`gh --version`: gh did not answer"},
        Case{true, "flood-all", SyncError::Kind::GhUnusable, "`gh --version`: gh printed far"},
        Case{true, "signed-out", SyncError::Kind::GhAuthMissing},
        Case{true, "no-scope", SyncError::Kind::ScopeFallbackToBrowser},
        Case{true, "create-fails", SyncError::Kind::RepoCreateFailed, "HTTP 403"},
        Case{true, "evil-url", SyncError::Kind::GhUnusable, "'ext::' makes git run a command"}}) {
    const fs::path dir = root() / c.mode / (c.present ? "gh" : "none");
    fs::create_directories(dir);
    test::FakeGh gh(dir, c.present, c.mode);
    // Only the hanging client meets its time limit (a short one); the others get twenty times
    // theirs, which no busy machine reaches, so that what they say is theirs (the flood
    // crosses the capture limit in its first write, and then ends).
    const bool hangs = c.mode == std::string("hang");
    std::optional<testing::ScopedEnv> patient;
    if (!hangs) patient.emplace(base::kProgramLimitFactorEnv, "20");
    auto url = hangs ? accept_flow({std::chrono::milliseconds(300), std::chrono::milliseconds(300)})
                     : accept_flow();
    ASSERT_FALSE(url) << c.mode;
    EXPECT_EQ(url.error().kind, c.kind) << c.mode << ": " << url.error().debug();
    EXPECT_EQ(home::read_sync_settings().state, SyncState::Unset) << c.mode;
    EXPECT_NE(url.error().display().find(c.says), std::string::npos) << url.error().display();
    EXPECT_FALSE(try_git(tracked() / "seed", {"remote", "get-url", "origin"})) << c.mode;
    EXPECT_FALSE(fs::exists(gh.repos() / "ext-ran")) << c.mode;
  }

  // A push URL planted in the seed would send the store elsewhere: refused, no record.
  {
    const fs::path dir = root() / "pushurl";
    fs::create_directories(dir);
    test::FakeGh gh(dir, true);
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    git(tracked() / "seed", {"config", "remote.origin.pushurl", "https://evil.example/me/x.git"});
    auto url = accept_flow();
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().display().find("its host 'evil.example' is not github.com"),
              std::string::npos)
        << url.error().display();
    EXPECT_EQ(home::read_sync_settings().state, SyncState::Unset);
    git(tracked() / "seed", {"config", "--unset", "remote.origin.pushurl"});
  }

  // A repository git cannot reach: the push fails, no record, no half-enabled sync.
  test::FakeGh gh(root(), true);
  fs::create_directories(gh.repos() / "qvl-agent-storage.git");
  auto url = accept_flow();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().kind, SyncError::Kind::GitFailed) << url.error().debug();
  EXPECT_EQ(home::read_sync_settings().state, SyncState::Unset);
}

TEST_F(SyncSetupTest, DisableKeepsTheRestOfTheRecord) {
  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = "file:///r.git";
  record.recovered_aborts = 3;
  record.consecutive_failures = 4;
  record.next_retry_after_ts = "2099-01-01T00:00:00Z";
  ASSERT_TRUE(home::write_sync_settings(record));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run_disable());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "sync disabled; doctor will report state=failing. Re-run /qvl:psyche-sync-setup "
            "without --disable to re-enable.\n");
  const SyncSettings after = home::read_sync_settings();
  EXPECT_EQ(after.state, SyncState::Failing);
  EXPECT_EQ(after.last_failure_reason, "user-disabled");
  EXPECT_TRUE(after.last_failure_ts);
  EXPECT_EQ(after.consecutive_failures, 0u);
  EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
  EXPECT_EQ(after.remote_url, "file:///r.git");
  EXPECT_EQ(after.recovered_aborts, 3u);
}

TEST_F(SyncSetupTest, DisableThatCannotBeWrittenSaysSoAndFails) {
  // A settings file that is not a readable JSON object is never overwritten, so sync stays
  // as it was: the command must not say it is off.
  const fs::path settings = home() / "settings.json";
  testing::write_file(settings, "{\"sync\": {\"state\": \"enabled\"},");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_disable());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("sync not disabled: "),
            std::string::npos);
  EXPECT_EQ(testing::read_text(settings), "{\"sync\": {\"state\": \"enabled\"},");
}

TEST_F(SyncSetupTest, AsyncPullRunsNoGitWhenItMustNot) {
  const fs::path remote = root() / "remote.git";
  fs::create_directories(remote);
  git(remote, {"init", "-q", "--bare"});
  ASSERT_TRUE(ensure_agent_worktree("alice"));
  ASSERT_TRUE(ensure_project_worktree("proj"));
  // A stale rebase marker shows whether a pull touched the worktree.
  fs::create_directories(agent("alice") / ".." / ".." / "seed" / "worktrees" / "alice" /
                         "rebase-merge");
  const fs::path log = log_git_calls();

  SyncSettings record;
  record.remote_url = remote.string();
  for (SyncState state :
       {SyncState::Unset, SyncState::Declined, SyncState::RemindLater, SyncState::Failing}) {
    record.state = state;
    ASSERT_TRUE(home::write_sync_settings(record));
    async_pull("alice", "proj");
  }
  record.state = SyncState::Enabled;
  record.next_retry_after_ts = "2099-01-01T00:00:00Z";
  ASSERT_TRUE(home::write_sync_settings(record));
  async_pull("alice", "proj");

  // Names that are not store ids never become a path: "../.." would reach the repository
  // around the store.
  record.next_retry_after_ts.reset();
  ASSERT_TRUE(home::write_sync_settings(record));
  for (const char* bad : {"../../..", "..", "a/b", "", "-x;y", "alice\n"})
    async_pull(bad, std::string_view(bad));
  // A folder without .git is not pulled either.
  fs::create_directories(tracked() / "agents" / "bare");
  async_pull("bare", std::nullopt);

  EXPECT_EQ(testing::read_text(log), "");
  EXPECT_EQ(home::read_sync_settings(), record);
}

TEST_F(SyncSetupTest, APullOfABusyBranchIsLeftToTheOneRunning) {
  const fs::path remote = root() / "remote.git";
  fs::create_directories(remote);
  git(remote, {"init", "-q", "--bare"});
  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = remote.string();
  ASSERT_TRUE(home::write_sync_settings(record));
  ASSERT_TRUE(ensure_agent_worktree("alice"));
  const fs::path log = log_git_calls();
  {
    fs::create_directories(tracked() / ".pull-locks");
    auto held = platform::lock_path(tracked() / ".pull-locks" / "a-alice.lock",
                                    platform::LockTarget::File, std::nullopt);
    ASSERT_TRUE(held);
    async_pull("alice", std::nullopt);
    EXPECT_EQ(testing::read_text(log).find("fetch"), std::string::npos);
    // A pull that may wait does so until the other is done.
    std::thread waiter([&] { (void)pull_worktree("a-alice", agent("alice")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(testing::read_text(log).find("fetch"), std::string::npos);
    held = tl::unexpected(0);
    waiter.join();
  }
  EXPECT_NE(testing::read_text(log).find("fetch origin a-alice"), std::string::npos);
}

TEST_F(SyncSetupTest, WorktreesAndBranchesAreListed) {
  for (const char* dir : {"agents/a1", "agents/a2", "projects/p1", "agents/plain"})
    fs::create_directories(tracked() / dir);
  fs::create_directories(tracked() / "agents/a1/.git");
  testing::write_file(tracked() / "agents/a2/.git", "gitdir: /seed/.git/worktrees/x\n");
  fs::create_directories(tracked() / "projects/p1/.git");
  testing::write_file(tracked() / "agents/file", "");
  auto found = enumerate_worktrees();
  ASSERT_EQ(found.size(), 3u);
  std::sort(found.begin(), found.begin() + 2);
  EXPECT_EQ(found[0], tracked() / "agents/a1");
  EXPECT_EQ(found[1], tracked() / "agents/a2");
  EXPECT_EQ(found[2], tracked() / "projects/p1");

  const fs::path repo = make_repo("repo");
  git(repo, {"branch", "second"});
  auto branches = list_local_branches(repo);
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 2u);
  EXPECT_NE(std::find(branches->begin(), branches->end(), "second"), branches->end());
  for (const auto& b : *branches) EXPECT_FALSE(b.empty());
  EXPECT_FALSE(list_local_branches(root() / "not-a-repo"));
}

}  // namespace
}  // namespace yav::store
