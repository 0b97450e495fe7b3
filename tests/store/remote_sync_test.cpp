/*
 * Tests remote sync of store worktrees: the backoff schedule and retry gate, how a git outcome
 * updates the persisted SyncSettings record, and real pulls and pushes between two simulated
 * machines sharing a bare remote. The pure tests call next_delay, next_retry_ts, is_backoff_active
 * and apply_outcome directly. Fixture tests switch homes with use_home to stand for machines,
 * enable sync by writing the settings record, then commit or pull and read back both the worktree
 * and the record. The rest cover guards: stale rebase recovery, origin added once, refused remote
 * URLs and branch names, and folders with no repository of their own.
 */
#include "store/remote_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "home/sync_settings.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "store/payload_commit.h"
#include "store/sessions_log.h"
#include "store/store_git.h"
#include "store/support/store_fixture.h"
#include "store/worktree.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using home::SyncSettings;
using home::SyncState;
using testing::StoreTest;

TEST(SyncBackoff, DelaysAndGate) {
  // Delays grow 60 s, 5 min, 15 min, 1 h, 6 h, then stay at one day from the sixth failure up to
  // the largest uint32.
  const std::pair<std::uint32_t, std::int64_t> delays[] = {
      {1, 60}, {2, 300}, {3, 900}, {4, 3600}, {5, 21600}, {6, 86400}, {4294967295u, 86400}};
  for (auto [n, want] : delays) EXPECT_EQ(next_delay(n), want) << n;

  // The result is UTC with no fraction: 23:59:30.75+01:00 is 22:59:30Z, and adding 86400 s gives
  // 22:59:30Z on the next day, across a year end. A space separator and a lower-case z are
  // accepted, and 2026-02-28 23:00 plus an hour crosses into March.
  EXPECT_EQ(next_retry_ts("2026-05-24T12:00:00Z", 60), "2026-05-24T12:01:00Z");
  EXPECT_EQ(next_retry_ts("2026-12-31T23:59:30.75+01:00", 86400), "2027-01-01T22:59:30Z");
  EXPECT_EQ(next_retry_ts("2026-02-28 23:00:00z", 3600), "2026-03-01T00:00:00Z");
  // Unparseable text, an impossible date and a time without offset are returned unchanged.
  for (const char* bad : {"not a time", "", "2026-02-30T00:00:00Z", "2026-05-24T12:00:00"})
    EXPECT_EQ(next_retry_ts(bad, 60), bad) << bad;

  // A default record has no gate, so backoff is off. With a gate, backoff holds strictly before it
  // and ends at the gate instant. Times compare as text, so a time lacking the Z sorts before the
  // gate as a prefix.
  SyncSettings record;
  EXPECT_FALSE(is_backoff_active(record, "2026-05-24T12:00:00Z"));
  record.next_retry_after_ts = "2026-05-24T13:00:00Z";
  EXPECT_TRUE(is_backoff_active(record, "2026-05-24T12:00:00Z"));
  EXPECT_FALSE(is_backoff_active(record, "2026-05-24T13:00:00Z"));
  EXPECT_FALSE(is_backoff_active(record, "2026-05-24T13:00:01Z"));
  EXPECT_TRUE(is_backoff_active(record, "2026-05-24T13:00:00"));  // a prefix sorts first
}

TEST(SyncClassify, OutcomesMoveTheRecord) {
  const std::string now = "2026-05-24T12:00:00Z";
  SyncSettings enabled;
  enabled.state = SyncState::Enabled;
  enabled.remote_url = "file:///r.git";
  enabled.last_prompted_ts = "kept";

  // Each of these 404-style messages marks the remote as missing: state Failing, reason remote-404
  // and the failure time set, while the counter and gate keep their old values instead of
  // advancing.
  for (const char* stderr_text :
       {"remote: Repository not found.\n", "remote: Repository foo/bar not found (404)",
        "fatal: 404 Not Found", "error: HTTP 404 curl"}) {
    SyncSettings r = enabled;
    r.consecutive_failures = 2;
    r.next_retry_after_ts = "gate";
    r = apply_outcome(r, GitError::nonzero(stderr_text), now);
    EXPECT_EQ(r.state, SyncState::Failing) << stderr_text;
    EXPECT_EQ(r.last_failure_reason, "remote-404");
    EXPECT_EQ(r.last_failure_ts, now);
    EXPECT_EQ(r.consecutive_failures, 2u);
    EXPECT_EQ(r.next_retry_after_ts, "gate");
  }

  struct Case {
    GitError error;
    std::string reason;
  };
  // Other errors keep the state Enabled, take the counter from 0 to 1, set the gate 60 s past now,
  // and record a reason: the error kind, plus stderr with outer whitespace trimmed and inner
  // newlines kept. Unrelated fields such as last_prompted_ts pass through.
  for (const Case& c :
       {Case{GitError::nonzero("  network unreachable\n"), "nonzero: network unreachable"},
        // Notices that are not a missing repository back off like any failure.
        Case{GitError::nonzero("remote: Repository moved to x/y"),
             "nonzero: remote: Repository moved to x/y"},
        Case{GitError::nonzero("remote: Repository is archived\nfatal: unable to access"),
             "nonzero: remote: Repository is archived\nfatal: unable to access"},
        Case{GitError::timeout(), "timeout"}, Case{GitError::spawn_failed(), "spawn-failed"},
        Case{GitError::io("broken pipe"), "io: broken pipe"}}) {
    const SyncSettings r = apply_outcome(enabled, c.error, now);
    EXPECT_EQ(r.state, SyncState::Enabled) << c.reason;
    EXPECT_EQ(r.consecutive_failures, 1u);
    EXPECT_EQ(r.last_failure_reason, c.reason);
    EXPECT_EQ(r.last_failure_ts, now);
    EXPECT_EQ(r.next_retry_after_ts, "2026-05-24T12:01:00Z");
    EXPECT_EQ(r.last_prompted_ts, "kept");
  }

  // The sixth failure gets the one-day delay: 12:00 on the 24th gives a gate at 12:00 on the 25th.
  // At the maximum, the counter stays put rather than wrapping to zero.
  SyncSettings streak = enabled;
  streak.consecutive_failures = 5;
  streak = apply_outcome(streak, GitError::timeout(), now);
  EXPECT_EQ(streak.consecutive_failures, 6u);
  EXPECT_EQ(streak.next_retry_after_ts, "2026-05-25T12:00:00Z");
  streak.consecutive_failures = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(apply_outcome(streak, GitError::timeout(), now).consecutive_failures,
            std::numeric_limits<std::uint32_t>::max());

  // A success, given as nullopt, clears counter, reason, failure time and gate.
  const SyncSettings clean = apply_outcome(streak, std::nullopt, now);
  EXPECT_EQ(clean.consecutive_failures, 0u);
  EXPECT_EQ(clean.last_failure_reason, std::nullopt);
  EXPECT_EQ(clean.last_failure_ts, std::nullopt);
  EXPECT_EQ(clean.next_retry_after_ts, std::nullopt);
  EXPECT_EQ(clean.state, SyncState::Enabled);
}

class RemoteSyncTest : public StoreTest {
 protected:
  // Writes the record into the current home, so later store calls see this sync state.
  void enable_sync(const std::string& url, SyncState state = SyncState::Enabled) {
    SyncSettings record;
    record.state = state;
    record.remote_url = url;
    ASSERT_TRUE(home::write_sync_settings(record));
  }
  // Bare repository under the test root that serves as the shared remote.
  fs::path make_remote() {
    const fs::path remote = root() / "remote.git";
    fs::create_directories(remote);
    git(remote, {"init", "-q", "--bare"});
    return remote;
  }
  fs::path agent(const std::string& id) const { return tracked() / "agents" / id; }
  // One hash per stash entry, so an empty result means nothing was stashed.
  std::string stash_list(const fs::path& dir) { return git(dir, {"stash", "list", "--format=%H"}); }
};

TEST_F(RemoteSyncTest, TwoMachinesShareAnAgentThroughTheRemote) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  const auto remote = make_remote();
  use_home("machine-a", "host-a");
  enable_sync(remote.string());
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  testing::write_file(agent("alpha") / "live_context.md", "written on A\n");
  ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "from A"));
  // The commit on A pushes the agent branch a-alpha, so the remote's branch equals A's HEAD.
  EXPECT_EQ(git(remote, {"rev-parse", "a-alpha"}), git(agent("alpha"), {"rev-parse", "HEAD"}));

  // The same agent on a second machine, with its own home and host name.
  use_home("machine-b", "host-b");
  enable_sync(remote.string());
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // Uncommitted work on B: session rows (untracked, and left so) and a file not yet
  // committed, which the pull commits.
  ASSERT_TRUE(append_session_entry("alpha", "uuid-b", "boot"));
  const std::string rows = testing::read_text(agent("alpha") / "sessions.log");
  testing::write_file(agent("alpha") / "scratch.md", "not committed\n");
  // The pull brings A's file while the session rows stay as they were and no stash is left behind.
  ASSERT_TRUE(pull_worktree("a-alpha", agent("alpha")));
  EXPECT_EQ(testing::read_text(agent("alpha") / "live_context.md"), "written on A\n");
  EXPECT_EQ(testing::read_text(agent("alpha") / "sessions.log"), rows);
  EXPECT_EQ(testing::read_text(agent("alpha") / "scratch.md"), "not committed\n");
  EXPECT_EQ(stash_list(agent("alpha")), "");

  testing::write_file(agent("alpha") / "memformat.xml", "<from-b/>");
  ASSERT_TRUE(commit_agent_payload("alpha", {"memformat.xml"}, "from B"));
  EXPECT_EQ(testing::read_text(agent("alpha") / "sessions.log"), rows);
  EXPECT_EQ(stash_list(agent("alpha")), "");

  // Back on A, the pull brings B's sync commit for scratch.md and B's own commit, on top of A's.
  use_home("machine-a", "host-a");
  ASSERT_TRUE(pull_worktree("a-alpha", agent("alpha")));
  EXPECT_EQ(testing::read_text(agent("alpha") / "memformat.xml"), "<from-b/>");
  EXPECT_EQ(subjects(agent("alpha"), "HEAD"),
            (std::vector<std::string>{"from B", "sync: a-alpha uncommitted changes", "from A",
                                      "init: tracked seed"}));
  EXPECT_EQ(testing::read_text(agent("alpha") / "scratch.md"), "not committed\n");
  // A successful sync leaves the record Enabled with no failure.
  const SyncSettings record = home::read_sync_settings();
  EXPECT_EQ(record.state, SyncState::Enabled);
  EXPECT_EQ(record.consecutive_failures, 0u);
  EXPECT_EQ(record.last_failure_reason, std::nullopt);
}

TEST_F(RemoteSyncTest, BothSidesMovedOnLocalWorkIsCommittedAndWinsNothingIsStashed) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  const auto remote = make_remote();
  use_home("machine-a", "host-a");
  enable_sync(remote.string());
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  testing::write_file(agent("alpha") / "live_context.md", "base\n");
  ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "base"));

  use_home("machine-b", "host-b");
  enable_sync(remote.string());
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // B starts from A's base commit.
  ASSERT_TRUE(pull_worktree("a-alpha", agent("alpha")));
  // Sealed rows, then new ones: the log differs from its commit, as between two seals.
  ASSERT_TRUE(append_session_entry("alpha", "uuid-b", "boot"));
  ASSERT_TRUE(seal_and_rotate("alpha", 1));
  ASSERT_TRUE(append_session_entry("alpha", "uuid-b2", "boot"));
  const std::string rows = testing::read_text(agent("alpha") / "sessions.log");
  testing::write_file(agent("alpha") / "memformat.xml", "<from-b/>");
  // commit_in_worktree is called directly, and the history below shows this commit replayed on top
  // of A's later commit, so it had not been pushed before A moved on.
  ASSERT_TRUE(commit_in_worktree(agent("alpha"), {"memformat.xml"}, "B local", TrailerScope::Agent,
                                 git_limits().write));

  use_home("machine-a", "host-a");
  testing::write_file(agent("alpha") / "live_context.md", "changed on A\n");
  ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "A again"));

  use_home("machine-b", "host-b");
  // A note whose commit failed: still uncommitted when the pull comes.
  testing::write_file(agent("alpha") / "live_context.md", "local on B\n");
  ::testing::internal::CaptureStderr();
  auto pulled = pull_worktree("a-alpha", agent("alpha"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_EQ(err, "");
  EXPECT_EQ(stash_list(agent("alpha")), "");
  EXPECT_EQ(testing::read_text(agent("alpha") / "live_context.md"), "local on B\n");
  EXPECT_EQ(testing::read_text(agent("alpha") / "memformat.xml"), "<from-b/>");
  EXPECT_EQ(testing::read_text(agent("alpha") / "sessions.log"), rows);
  // Only sessions.log is left modified: rows appended after the seal stay uncommitted, while the
  // uncommitted note was committed by the pull.
  EXPECT_EQ(git(agent("alpha"), {"status", "--porcelain"}), "M sessions.log");
  // B's local work sits above A's commit, so B's text wins in live_context.md, which both sides
  // changed.
  EXPECT_EQ(subjects(agent("alpha"), "HEAD"),
            (std::vector<std::string>{"sync: a-alpha uncommitted changes", "B local", "A again",
                                      "sessions: alpha seal gen 1", "base", "init: tracked seed"}));
  // The scratch worktree used for the pull is removed and no longer listed by the seed.
  EXPECT_FALSE(fs::exists(tracked() / ".pull-scratch" / "a-alpha"));
  EXPECT_EQ(git(tracked() / "seed", {"worktree", "list", "--porcelain"}).find(".pull-scratch"),
            std::string::npos);
  EXPECT_EQ(home::read_sync_settings().consecutive_failures, 0u);
}

TEST_F(RemoteSyncTest, UnreachableRemoteBacksOff) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  use_home("home", "host1");
  enable_sync((root() / "no-such-remote.git").string());
  // The fake clock fixes now at 2026-05-24 12:00 UTC, so the record's times can be compared
  // exactly.
  platform::FakeWallClock clock(std::chrono::sys_days(std::chrono::year(2026) / 5 / 24) +
                                std::chrono::hours(12));
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  auto commit = [&](const std::string& text) {
    testing::write_file(agent("alpha") / "live_context.md", text);
    return commit_agent_payload("alpha", {"live_context.md"}, text);
  };
  // The failed push is recorded as the first failure, with a gate 60 s out.
  ASSERT_TRUE(commit("one"));  // the commit succeeds whatever the remote does
  SyncSettings record = home::read_sync_settings();
  EXPECT_EQ(record.state, SyncState::Enabled);
  EXPECT_EQ(record.consecutive_failures, 1u);
  ASSERT_TRUE(record.last_failure_reason);
  EXPECT_EQ(record.last_failure_reason->rfind("nonzero: ", 0), 0u) << *record.last_failure_reason;
  EXPECT_EQ(record.last_failure_ts, "2026-05-24T12:00:00Z");
  EXPECT_EQ(record.next_retry_after_ts, "2026-05-24T12:01:00Z");

  // Inside the gate nothing is tried.
  clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(commit("two"));
  EXPECT_EQ(home::read_sync_settings(), record);

  // At the gate the next attempt fails again and the gate moves further out.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(commit("three"));
  record = home::read_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 2u);
  EXPECT_EQ(record.last_failure_ts, "2026-05-24T12:01:00Z");
  EXPECT_EQ(record.next_retry_after_ts, "2026-05-24T12:06:00Z");
}

TEST_F(RemoteSyncTest, MissingRemoteRepositoryStopsSync) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  const auto remote = make_remote();
  enable_sync(remote.string());
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // The real git is located before the fake is installed, so the fake can hand every other command
  // on to it.
  const auto real_git = platform::find_on_path("git");
  ASSERT_TRUE(real_git);
  // Only a push fails, with the not-found message and exit 128.
  fake_tool("git",
            "for a in \"$@\"; do [ \"$a\" = push ] && { echo 'remote: Repository not "
            "found.' >&2; exit 128; }; done\nexec '" +
                real_git->string() + "' \"$@\"");
  testing::write_file(agent("alpha") / "live_context.md", "x");
  ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "x"));
  const SyncSettings record = home::read_sync_settings();
  // A missing remote stops sync without counting a failure.
  EXPECT_EQ(record.state, SyncState::Failing);
  EXPECT_EQ(record.last_failure_reason, "remote-404");
  EXPECT_EQ(record.consecutive_failures, 0u);
}

TEST_F(RemoteSyncTest, SyncOffTouchesNothing) {
  // With sync Declined, no origin is added, the planted rebase state is not aborted, and the
  // settings file is left byte for byte as it was.
  enable_sync("file:///nowhere.git", SyncState::Declined);
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  EXPECT_EQ(git(agent("alpha"), {"remote"}), "");
  const auto rebase_state = tracked() / "seed" / "worktrees" / "alpha" / "rebase-merge";
  fs::create_directories(rebase_state);
  const std::string settings = testing::read_text(home() / "settings.json");
  testing::write_file(agent("alpha") / "live_context.md", "x");
  ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "x"));
  EXPECT_TRUE(fs::exists(rebase_state));
  EXPECT_EQ(testing::read_text(home() / "settings.json"), settings);
}

TEST_F(RemoteSyncTest, OriginIsAddedOnceAndNeverChanged) {
  YAV_SKIP_WITHOUT_LOCAL_REMOTES();
  const auto remote = make_remote();
  enable_sync(remote.string());
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // The origin URL comes from the record; changing the record afterwards must not rewrite it.
  maybe_add_origin(agent("alpha"));
  EXPECT_EQ(git(agent("alpha"), {"remote"}), "origin");
  enable_sync("/somewhere/else.git");
  maybe_add_origin(agent("alpha"));
  EXPECT_EQ(git(agent("alpha"), {"remote", "get-url", "origin"}), remote.string());

  // A URL sync does not accept never becomes origin, and sync stops saying why (in a second
  // home: worktrees share the seed's remotes).
  use_home("home2", "host1");
  // The URL begins with a dash, so it is refused, and the reason is stored in the record with the
  // state set to Failing.
  enable_sync("--upload-pack=touch /tmp/x");
  ASSERT_TRUE(ensure_project_worktree("web"));
  EXPECT_EQ(git(tracked() / "projects" / "web", {"remote"}), "");
  const SyncSettings record = home::read_sync_settings();
  EXPECT_EQ(record.state, SyncState::Failing);
  EXPECT_EQ(record.last_failure_reason,
            "remote URL '--upload-pack=touch /tmp/x' refused: it begins with '-', which git would "
            "read as an option (sync accepts only https://github.com/<owner>/<repo>.git or "
            "git@github.com:<owner>/<repo>.git)");
  EXPECT_TRUE(record.last_failure_ts);
}

TEST_F(RemoteSyncTest, StaleRebaseIsAbortedAndCounted) {
  enable_sync("file:///nowhere.git");
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // Without rebase state nothing is aborted and the counter stays at 0.
  EXPECT_FALSE(abort_stale_rebase(agent("alpha")));
  EXPECT_EQ(home::read_sync_settings().recovered_aborts, 0u);

  // A worktree keeps its rebase state in the seed's worktrees/<name> directory, where
  // rebase_state_in_gitdir finds it.
  fs::create_directories(tracked() / "seed" / "worktrees" / "alpha" / "rebase-apply");
  EXPECT_TRUE(rebase_state_in_gitdir(agent("alpha")));
  EXPECT_TRUE(abort_stale_rebase(agent("alpha")));
  EXPECT_EQ(home::read_sync_settings().recovered_aborts, 1u);

  // An ordinary repository with a .git directory: rebase_state_in_gitdir reports false, yet
  // abort_stale_rebase still aborts and counts it.
  const auto plain = make_repo("plain");
  fs::create_directories(plain / ".git" / "rebase-merge");
  EXPECT_FALSE(rebase_state_in_gitdir(plain));
  EXPECT_TRUE(abort_stale_rebase(plain));
  EXPECT_EQ(home::read_sync_settings().recovered_aborts, 2u);
}

TEST_F(RemoteSyncTest, APullAbortsAStaleRebaseBeforeItsFetchCanFail) {
  // Declined sync means no origin, so the fetch is certain to fail.
  enable_sync("file:///nowhere.git", SyncState::Declined);
  ASSERT_TRUE(ensure_agent_worktree("beta"));
  ASSERT_EQ(git(agent("beta"), {"remote"}), "");
  fs::create_directories(tracked() / "seed" / "worktrees" / "beta" / "rebase-merge");
  // No origin: the fetch fails, and the rebase is still recovered and counted.
  EXPECT_FALSE(pull_worktree("a-beta", agent("beta")));
  EXPECT_EQ(home::read_sync_settings().recovered_aborts, 1u);
}

TEST_F(RemoteSyncTest, AFolderWithoutGitIsLeftAloneAndSoIsTheRepositoryAroundIt) {
  // The store's home is placed inside a user repository that holds uncommitted work, so git run in
  // a folder lacking its own .git would find the outer repository.
  const auto outer = make_repo("outer");
  testing::write_file(outer / "README", "uncommitted user work\n");
  platform::set_env("QVL_HOME", platform::utf8_of(outer / "qvl"));
  enable_sync(make_remote().string());
  const auto folder = tracked() / "agents" / "alpha";
  testing::write_file(folder / "live_context.md", "no .git here\n");

  maybe_add_origin(folder);
  EXPECT_FALSE(pull_worktree("a-alpha", folder));
  // A branch text from a caller never becomes an option or a refspec.
  ASSERT_TRUE(ensure_agent_worktree("beta"));
  // A refspec, an option, a foreign branch and a bare prefix are all refused as branch names.
  for (const char* branch : {"a-beta:refs/heads/main", "--upload-pack=x", "main", "a-"})
    EXPECT_FALSE(pull_worktree(branch, tracked() / "agents" / "beta")) << branch;
  sync_after_commit("a-alpha", folder);
  // The outer repository gains no remote, no stash and no change to its file.
  EXPECT_EQ(git(outer, {"remote"}), "");
  EXPECT_EQ(git(outer, {"stash", "list"}), "");
  EXPECT_EQ(testing::read_text(outer / "README"), "uncommitted user work\n");
}

}  // namespace
}  // namespace yav::store
