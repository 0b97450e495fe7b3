#include "store/worktree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/time_text.h"
#include "home/sync_settings.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "store/payload_commit.h"
#include "store/remote_sync.h"
#include "store/seed.h"
#include "store/support/store_fixture.h"
#include "store/worktree_lock.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using home::SyncSettings;
using home::SyncState;
using testing::StoreTest;

class WorktreeTest : public StoreTest {
 protected:
  fs::path seed() const { return tracked() / "seed"; }
  fs::path agent(const std::string& id) const { return tracked() / "agents" / id; }

  // How a git that is cut off part-way ends: killed, or stopped by its time limit (the
  // runner's verdict, given at the moment the test chooses: `ScopedGitCutOff`).
  enum class Stop { Killed, TimeLimit };

  // A `git` first on PATH that runs the real one, except for each `worktree add` for which
  // the shell test `when` holds: that one git begins (the branch, the records and the folder,
  // the worktree locked "initializing" as git locks it while it sets it up, nothing checked
  // out yet), leaves `cut_marker()` and is then killed part-way. Every other call keeps the
  // fixture's limits, which no machine meets, so no other step is cut.
  void cut_off_worktree_add(const std::string& when) {
    const auto real = platform::find_on_path("git");
    ASSERT_TRUE(real);
    fake_tool("git", fmt::format(R"(case "$*" in
*'worktree add'*) if {}; then
    '{}' "$@" --no-checkout --lock --reason initializing >/dev/null 2>&1
    : > '{}'
    kill -KILL $$
  fi ;;
esac
exec '{}' "$@")",
                                 when, real->string(), cut_marker().string(), real->string()));
  }
  void remove_stand_in() { fs::remove(root() / "bin" / "git"); }
  fs::path cut_marker() const { return root() / "cut-off"; }
  // For the time limit: the call the stand-in cut off is reported as stopped by its limit.
  // Taken once: the marker goes as the runner sees it.
  std::optional<ScopedGitCutOff> cut_off_for(Stop stop) {
    if (stop == Stop::Killed) return std::nullopt;
    return std::make_optional<ScopedGitCutOff>([this] {
      std::error_code ec;
      if (!fs::remove(cut_marker(), ec)) return false;
      cut_by_limit_ = true;
      return true;
    });
  }
  // The first call was cut off where the stand-in cuts, and as `stop` says: a call that
  // failed for any other reason proves nothing of the recovery.
  void expect_cut_off(Stop stop, const tl::expected<fs::path, TrackedError>& first) {
    ASSERT_FALSE(first);
    if (stop == Stop::TimeLimit) {
      EXPECT_TRUE(cut_by_limit_);
      const std::string said = first.error().display();
      EXPECT_EQ(said.rfind("git failed: worktree add", 0), 0u) << said;
      EXPECT_NE(said.find("timed out"), std::string::npos) << said;
    } else {
      EXPECT_TRUE(fs::remove(cut_marker()));
    }
    cut_by_limit_ = false;
  }
  bool cut_by_limit_ = false;

  // The worktree is whole: on its branch, not locked, its index written.
  void expect_whole(const fs::path& worktree, const std::string& branch) {
    EXPECT_TRUE(fs::is_regular_file(worktree / ".git"));
    EXPECT_EQ(git(worktree, {"symbolic-ref", "--short", "HEAD"}), branch);
    const fs::path admin = seed() / "worktrees" / worktree.filename();
    EXPECT_FALSE(fs::exists(admin / "locked"));
    EXPECT_TRUE(fs::exists(admin / "index"));
    EXPECT_EQ(git(seed(), {"worktree", "list", "--porcelain"}).find("locked"), std::string::npos);
  }
  std::vector<fs::path> salvage_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tracked() / "agents"))
      if (entry.path().filename().string().find(".salvage-") != std::string::npos)
        found.push_back(entry.path());
    return found;
  }
};

// A process named `git` working in `dir` until it is stopped: as a git of the store would.
class GitAtWork {
 public:
  GitAtWork(const fs::path& bin, const fs::path& dir) {
    const fs::path program = bin / "git";
    write_file(program, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    fs::permissions(program, fs::perms::owner_all);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(dir.c_str()) != 0) _exit(1);
      ::execl(program.c_str(), "git", static_cast<char*>(nullptr));
      _exit(1);
    }
    ::setpgid(pid_, pid_);
  }
  ~GitAtWork() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static void write_file(const fs::path& path, const std::string& text) {
    testing::write_file(path, text);
  }
  pid_t pid_ = -1;
};

TEST_F(WorktreeTest, BootstrapIsTheSameOnEveryMachine) {
  use_home("machine-a", "alpha-box");
  ASSERT_TRUE(ensure_seed());
  const std::string main_a = git(seed(), {"rev-parse", "refs/heads/main"});
  EXPECT_EQ(git(seed(), {"log", "--format=%s|%an|%ae|%cn|%aI", "main"}),
            "init: tracked seed|qvl-bootstrap|qvl-bootstrap@local.invalid|qvl-bootstrap|"
            "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(git(seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git(seed(), {"config", "gc.worktreePruneExpire"}), "never");
  EXPECT_EQ(git(seed(), {"config", "core.autocrlf"}), "false");
  EXPECT_EQ(git(seed(), {"config", "core.eol"}), "lf");
  EXPECT_EQ(git(seed(), {"rev-parse", "--is-bare-repository"}), "true");

  // Again: same seed, nothing added.
  auto again = ensure_seed();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, seed());
  EXPECT_EQ(git(seed(), {"rev-parse", "main"}), main_a);

  // The user's configuration must not leak into the bootstrap commit.
  testing::write_file(global_config(),
                      "[commit]\n\tgpgsign = true\n[i18n]\n\tcommitEncoding = ISO-8859-1\n"
                      "[user]\n\tname = Someone Else\n");
  use_home("machine-b", "beta-box");
  ASSERT_TRUE(ensure_seed());
  EXPECT_EQ(git(seed(), {"rev-parse", "refs/heads/main"}), main_a);
}

TEST_F(WorktreeTest, InterruptedBootstrapIsCompleted) {
  fs::create_directories(seed());
  git(seed(), {"init", "-q", "--bare"});  // cut off right after `git init`
  ASSERT_TRUE(fs::exists(seed() / "HEAD"));
  EXPECT_FALSE(seed_is_set_up(seed()));

  auto worktree = ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree) << worktree.error().display();
  EXPECT_TRUE(seed_is_set_up(seed()));
  EXPECT_EQ(subjects(seed(), "a-alpha"), std::vector<std::string>{"init: tracked seed"});
  EXPECT_EQ(git(seed(), {"config", "core.eol"}), "lf");
}

TEST_F(WorktreeTest, IdsAreCheckedBeforeAnythingIsCreated) {
  for (const char* id : {"", "../etc", "..", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b",
                         "a`b", "caf\xC3\xA9"}) {
    for (auto ensure : {&ensure_agent_worktree, &ensure_project_worktree}) {
      auto result = ensure(id, nullptr);
      ASSERT_FALSE(result) << id;
      EXPECT_EQ(result.error().kind, TrackedError::Kind::InvalidId) << id;
      EXPECT_EQ(result.error().detail, id);
    }
  }
  EXPECT_EQ(ensure_agent_worktree("").error().display(),
            "invalid id:  (must match [A-Za-z0-9_-]+)");
  EXPECT_FALSE(fs::exists(seed()));
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(tracked() / "etc"));
}

// A worktree (or its folder) that is a symbolic link would carry the store's writes and
// commits into whatever it points at.
TEST_F(WorktreeTest, WorktreesThatAreLinksAreRefused) {
  const fs::path outside = make_repo("outside");
  const std::string head = git(outside, {"rev-parse", "HEAD"});
  ASSERT_TRUE(ensure_agent_worktree("first"));
  fs::create_directory_symlink(outside, tracked() / "agents" / "alice");
  fs::create_directory_symlink(outside, tracked() / "projects");
  for (auto result : {ensure_agent_worktree("alice"), ensure_project_worktree("webapp")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TrackedError::Kind::Io);
    EXPECT_NE(result.error().display().find("symbolic link"), std::string::npos)
        << result.error().display();
  }
  testing::write_file(outside / "live_context.md", "planted\n");
  EXPECT_FALSE(commit_agent_payload("alice", {"live_context.md"}, "ctx"));
  EXPECT_FALSE(commit_project_payload("webapp", {"live_context.md"}, "ctx"));
  fs::remove(outside / "live_context.md");
  EXPECT_EQ(git(outside, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(outside, {"status", "--porcelain"}), "");
  EXPECT_TRUE(ensure_agent_worktree("first"));
}

TEST_F(WorktreeTest, CreatesFindsAndRecoversWorktrees) {
  for (const char* id : {"a1", "X-Y-Z-9", "agent_007", "-lead"}) {
    auto worktree = ensure_agent_worktree(id);
    ASSERT_TRUE(worktree) << id << ": " << worktree.error().display();
    EXPECT_EQ(*worktree, tracked() / "agents" / id);
    EXPECT_TRUE(fs::is_regular_file(*worktree / ".git")) << id;
    EXPECT_EQ(git(*worktree, {"symbolic-ref", "--short", "HEAD"}), std::string("a-") + id);
  }
  auto project = ensure_project_worktree("webapp");
  ASSERT_TRUE(project);
  EXPECT_EQ(*project, tracked() / "projects" / "webapp");
  EXPECT_EQ(git(*project, {"symbolic-ref", "--short", "HEAD"}), "p-webapp");

  // Found again, not made twice.
  const auto before = std::distance(fs::directory_iterator(seed() / "worktrees"), {});
  ASSERT_EQ(ensure_agent_worktree("a1").value_or(""), tracked() / "agents" / "a1");
  EXPECT_EQ(std::distance(fs::directory_iterator(seed() / "worktrees"), {}), before);

  // A folder deleted by hand comes back on its branch, with its committed content.
  const auto a1 = tracked() / "agents" / "a1";
  testing::write_file(a1 / "live_context.md", "remember this\n");
  git(a1, {"add", "live_context.md"});
  git(a1, {"commit", "-q", "-m", "ctx"});
  fs::remove_all(a1);
  auto recovered = ensure_agent_worktree("a1");
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_TRUE(fs::is_regular_file(a1 / ".git"));
  EXPECT_EQ(git(a1, {"symbolic-ref", "--short", "HEAD"}), "a-a1");
  EXPECT_EQ(testing::read_text(a1 / "live_context.md"), "remember this\n");
}

// Six callers of `ensure_agent_worktree` at the same moment, caller i asking for `id_of(i)`:
// each one's worktree path, or its error.
std::vector<std::string> callers_at_once(const std::function<std::string(int)>& id_of) {
  constexpr int kCallers = 6;
  std::atomic<int> waiting{kCallers};
  std::vector<std::string> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      auto worktree = ensure_agent_worktree(id_of(i));
      results[i] = worktree ? worktree->string() : "error: " + worktree.error().display();
    });
  }
  for (auto& t : callers) t.join();
  return results;
}

// Callers at the same moment (a start and the wrapper it spawned) all get the one worktree
// the first of them made: none fails because another's add got there first.
TEST_F(WorktreeTest, CallersAtOnceAllGetTheOneWorktree) {
  ASSERT_TRUE(ensure_seed());
  for (const char* id : {"alpha", "beta", "gamma"}) {
    for (const auto& result : callers_at_once([&](int) { return std::string(id); }))
      EXPECT_EQ(result, (tracked() / "agents" / id).string());
    EXPECT_EQ(git(tracked() / "agents" / id, {"symbolic-ref", "--short", "HEAD"}),
              std::string("a-") + id);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(seed() / "worktrees"), {}), 3);
}

// First starts at once on a fresh home: each caller finds no seed and sets it up, and the
// setting-up writes the seed's configuration. None may meet another's lock on that file.
TEST_F(WorktreeTest, FirstStartsAtOnceAllMakeTheirWorktrees) {
  for (int home_index = 0; home_index < 4; ++home_index) {
    use_home("fresh-" + std::to_string(home_index), "host1");
    auto id_of = [](int i) { return "agent" + std::to_string(i); };
    const auto results = callers_at_once(id_of);
    for (int i = 0; i < static_cast<int>(results.size()); ++i)
      EXPECT_EQ(results[i], (tracked() / "agents" / id_of(i)).string());
    EXPECT_TRUE(seed_is_set_up(seed()));
    EXPECT_EQ(git(seed(), {"config", "core.eol"}), "lf");
  }
}

TEST_F(WorktreeTest, PrePopulatedFolderIsSalvaged) {
  ASSERT_TRUE(ensure_seed());
  const auto folder = tracked() / "projects" / "webapp";
  testing::write_file(folder / "alpha.md", "alpha notes\n");
  testing::write_file(folder / "nested" / "deep.txt", "deep\n");

  ::testing::internal::CaptureStderr();
  auto worktree = ensure_project_worktree("webapp");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(worktree) << worktree.error().display();
  EXPECT_EQ(err, "tracked: salvaged pre-populated " + folder.string() +
                     " (moved aside, materialized worktree, restored 2 entries)\n");
  EXPECT_TRUE(fs::is_regular_file(folder / ".git"));
  EXPECT_EQ(testing::read_text(folder / "alpha.md"), "alpha notes\n");
  EXPECT_EQ(testing::read_text(folder / "nested" / "deep.txt"), "deep\n");
  for (const auto& entry : fs::directory_iterator(tracked() / "projects"))
    EXPECT_EQ(entry.path().filename(), "webapp") << "left behind: " << entry.path();
}

// A `worktree add` cut off part-way leaves git's records locked "initializing", a folder with
// a `.git` file and nothing checked out. The next call makes the worktree whole again from its
// branch, so that a commit there keeps the branch's files; also once that folder was deleted,
// `.git` file and all.
TEST_F(WorktreeTest, AnAddCutOffPartWayIsMadeWholeByTheNextCall) {
  const struct {
    const char* name;
    Stop stop;
    bool folder_gone;
  } cases[] = {{"killed", Stop::Killed, false},
               {"limit", Stop::TimeLimit, false},
               {"killed-folder-gone", Stop::Killed, true},
               {"limit-folder-gone", Stop::TimeLimit, true}};
  for (const auto& [name, stop, folder_gone] : cases) {
    SCOPED_TRACE(name);
    use_home(name, "host1");
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    testing::write_file(agent("alpha") / "keep.md", "kept on the branch\n");
    ASSERT_TRUE(commit_agent_payload("alpha", {"keep.md"}, "keep"));
    fs::remove_all(agent("alpha"));

    // The recovery checks the existing branch out again (no -b): that add is cut off.
    cut_off_worktree_add("! echo \" $* \" | grep -q -- ' -b '");
    {
      const auto cut = cut_off_for(stop);
      expect_cut_off(stop, ensure_agent_worktree("alpha"));
    }
    remove_stand_in();
    if (stop == Stop::Killed) {
      EXPECT_TRUE(fs::exists(seed() / "worktrees" / "alpha" / "locked"));
    }
    if (folder_gone) fs::remove_all(agent("alpha"));

    ::testing::internal::CaptureStderr();
    auto again = ensure_agent_worktree("alpha");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << again.error().display();
    if (stop == Stop::Killed) {
      EXPECT_EQ(err, "tracked: removed the records of a half-made worktree at " +
                         agent("alpha").string() + "\n");
    }
    expect_whole(agent("alpha"), "a-alpha");
    EXPECT_EQ(testing::read_text(agent("alpha") / "keep.md"), "kept on the branch\n");
    testing::write_file(agent("alpha") / "live_context.md", "new\n");
    ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "ctx"));
    EXPECT_EQ(git(agent("alpha"), {"show", "HEAD:keep.md"}), "kept on the branch");
  }
}

// A folder that already holds the stored context is salvaged: moved aside, the worktree made,
// the files moved back. When that add is cut off part-way, the context is back in the folder
// (where every reader looks for it) and the next call makes the worktree with it.
TEST_F(WorktreeTest, ASalvageCutOffPartWayLeavesTheContextWhereTheStoreReadsIt) {
  for (Stop stop : {Stop::Killed, Stop::TimeLimit}) {
    SCOPED_TRACE(stop == Stop::Killed ? "killed" : "time limit");
    use_home(stop == Stop::Killed ? "killed" : "limit", "host1");
    ASSERT_TRUE(ensure_seed());
    testing::write_file(agent("alpha") / "live_context.md", "remember this\n");

    // The salvage's add of the existing branch (after its `-b` found the branch made) is the
    // one that finds the folder gone.
    cut_off_worktree_add("[ ! -e '" + agent("alpha").string() +
                         "' ] && ! echo \" $* \" | grep -q -- ' -b '");
    {
      const auto cut = cut_off_for(stop);
      ::testing::internal::CaptureStderr();
      const auto first = ensure_agent_worktree("alpha");
      (void)::testing::internal::GetCapturedStderr();
      expect_cut_off(stop, first);
    }
    remove_stand_in();
    EXPECT_EQ(testing::read_text(agent("alpha") / "live_context.md"), "remember this\n");
    EXPECT_FALSE(fs::exists(agent("alpha") / ".git"));
    EXPECT_EQ(salvage_folders(), std::vector<fs::path>{});

    ::testing::internal::CaptureStderr();
    auto again = ensure_agent_worktree("alpha");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << again.error().display();
    expect_whole(agent("alpha"), "a-alpha");
    EXPECT_EQ(testing::read_text(agent("alpha") / "live_context.md"), "remember this\n");
    EXPECT_EQ(salvage_folders(), std::vector<fs::path>{});
  }
}

// What a salvage cut off by an earlier version left: the context in its aside folder, and
// git's records of the half-made worktree in the agent's folder. The next call makes the
// worktree and brings the files back.
TEST_F(WorktreeTest, FilesASalvageLeftAsideAreBroughtBack) {
  ASSERT_TRUE(ensure_seed());
  const fs::path aside = tracked() / "agents" / "alpha.salvage-20260101T000000";
  testing::write_file(aside / "live_context.md", "remember this\n");
  testing::write_file(aside / "notes" / "deep.md", "deep\n");
  git(seed(), {"worktree", "add", "-q", "../agents/alpha", "-b", "a-alpha", "main", "--no-checkout",
               "--lock", "--reason", "initializing"});

  ::testing::internal::CaptureStderr();
  auto worktree = ensure_agent_worktree("alpha");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(worktree) << worktree.error().display();
  expect_whole(agent("alpha"), "a-alpha");
  EXPECT_EQ(testing::read_text(agent("alpha") / "live_context.md"), "remember this\n");
  EXPECT_EQ(testing::read_text(agent("alpha") / "notes" / "deep.md"), "deep\n");
  EXPECT_EQ(salvage_folders(), std::vector<fs::path>{});
}

// Files a cut-off salvage left aside beside a whole worktree. One whose worktree file is
// still the checkout's replaces it, as the salvage would have. One whose worktree file was
// written since (what an earlier version's recovery left, naming it at every call) stays
// aside on purpose: named once with where it is, and the worktree counts as ready from then
// on, with no wait for the seed's lock and no line.
TEST_F(WorktreeTest, FilesLeftAsideBesideAWholeWorktreeFollowTheSalvagesRule) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  testing::write_file(agent("alpha") / "memformat.xml", "<checked out/>\n");
  testing::write_file(agent("alpha") / "live_context.md", "remember this\n");
  ASSERT_TRUE(commit_agent_payload("alpha", {"memformat.xml", "live_context.md"}, "ctx"));

  // Cut off after its checkout: the aside folder is stamped after the branch's last commit.
  const std::string now = base::format_iso_utc(platform::unix_now());
  std::string stamp;
  for (char c : now.substr(0, 19))
    if (c != '-' && c != ':') stamp += c;
  const fs::path fresh = tracked() / "agents" / ("alpha.salvage-" + stamp);
  testing::write_file(fresh / "memformat.xml", "<pre-populated/>\n");
  testing::write_file(fresh / "live_context.md", "remember this\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tracked: brought " + fresh.string() + " back to " + agent("alpha").string() + "\n");
  EXPECT_EQ(testing::read_text(agent("alpha") / "memformat.xml"), "<pre-populated/>\n");
  EXPECT_EQ(salvage_folders(), std::vector<fs::path>{});

  // Left by an earlier salvage: the worktree's file was written since, committed or not.
  testing::write_file(agent("alpha") / "live_context.md", "newer context\n");
  ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "newer"));
  testing::write_file(agent("alpha") / "memformat.xml", "<newer/>\n");
  testing::write_file(agent("alpha") / "sessions.log", "newer rows\n");
  const fs::path old = tracked() / "agents" / "alpha.salvage-20260101T000000";
  testing::write_file(old / "memformat.xml", "<older/>\n");
  testing::write_file(old / "live_context.md", "older context\n");
  testing::write_file(old / "sessions.log", "older rows\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const fs::path kept = tracked() / "agents" / "alpha.kept-20260101T000000";
  EXPECT_TRUE(err.starts_with("tracked: kept in " + kept.string() + ", where nothing reads them: "))
      << err;
  EXPECT_TRUE(err.ends_with(", set aside by a cut-off salvage; " + agent("alpha").string() +
                            " has its own, written since (compare them and keep what you need)\n"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  for (const char* name : {"memformat.xml", "live_context.md", "sessions.log"})
    EXPECT_NE(err.find(name), std::string::npos) << err;
  EXPECT_EQ(testing::read_text(agent("alpha") / "live_context.md"), "newer context\n");
  EXPECT_EQ(testing::read_text(agent("alpha") / "memformat.xml"), "<newer/>\n");
  EXPECT_EQ(testing::read_text(kept / "memformat.xml"), "<older/>\n");
  EXPECT_EQ(testing::read_text(kept / "live_context.md"), "older context\n");
  EXPECT_EQ(salvage_folders(), std::vector<fs::path>{});

  testing::LockHolder holder(seed());
  ScopedWorktreeLockWait short_wait(std::chrono::milliseconds(50));
  ::testing::internal::CaptureStderr();
  auto again = ensure_agent_worktree("alpha");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(again) << again.error().display();
}

// Git's lock files stay while a git process of the store runs (it may still hold them): the
// records of a half-made worktree and a stale index.lock alike. The call then says what failed.
TEST_F(WorktreeTest, GitsLocksStayWhileAGitOfTheStoreRuns) {
  ASSERT_TRUE(ensure_agent_worktree("beta"));
  ASSERT_TRUE(ensure_seed());
  git(seed(), {"worktree", "add", "-q", "../agents/alpha", "-b", "a-alpha", "main", "--no-checkout",
               "--lock", "--reason", "initializing"});
  const fs::path index_lock = seed() / "worktrees" / "beta" / "index.lock";
  testing::write_file(index_lock, "");
  testing::age_file(index_lock, 3600);
  {
    GitAtWork at_work(root() / "busy-bin", seed());
    auto refused = ensure_agent_worktree("alpha");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "worktree add failed: " + agent("alpha").string() +
                  " was left half made by a git that was stopped (its \"initializing\" lock is "
                  "there), and a git process still runs in the history store: try again once it "
                  "has ended");
    EXPECT_TRUE(fs::exists(seed() / "worktrees" / "alpha" / "locked"));
    ASSERT_TRUE(ensure_agent_worktree("beta"));
    EXPECT_TRUE(fs::exists(index_lock));
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  ASSERT_TRUE(ensure_agent_worktree("beta"));
  (void)::testing::internal::GetCapturedStderr();
  expect_whole(agent("alpha"), "a-alpha");
  EXPECT_FALSE(fs::exists(index_lock));
}

// A seed's lock that another holder keeps past the wait is never written under: the seed is
// not made, no worktree is added and no remote registered; each says what failed.
TEST_F(WorktreeTest, NothingIsWrittenUnderASeedLockNotHad) {
  fs::create_directories(seed());
  const std::string busy =
      seed().string() + ": busy (another yav process kept it locked for more than the wait)";
  {
    testing::LockHolder holder(seed());
    ScopedWorktreeLockWait short_wait(std::chrono::milliseconds(50));
    auto made = ensure_seed();
    EXPECT_FALSE(made);
    if (!made) {
      EXPECT_EQ(made.error().display(), "io error: " + busy);
    }
    EXPECT_FALSE(fs::exists(seed() / "HEAD"));
  }

  ASSERT_TRUE(ensure_agent_worktree("beta"));
  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = "file://" + (root() / "remote.git").string();
  ASSERT_TRUE(home::write_sync_settings(record));
  testing::LockHolder holder(seed());
  ScopedWorktreeLockWait short_wait(std::chrono::milliseconds(50));
  auto added = ensure_worktree(WorktreeScope::Agent, "alpha");
  EXPECT_FALSE(added);
  if (!added) {
    EXPECT_EQ(added.error().display(), "io error: " + busy);
  }
  EXPECT_FALSE(fs::exists(agent("alpha")));
  if (local_remotes_allowed()) {
    auto origin = maybe_add_origin(agent("beta"));
    EXPECT_FALSE(origin);
    if (!origin) {
      EXPECT_EQ(origin.error().detail, busy);
    }
    EXPECT_EQ(git(agent("beta"), {"remote"}), "");
  }
}

TEST_F(WorktreeTest, StaleIndexLockIsRemovedOnlyWhenEmptyAndOld) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  const auto lock = seed() / "worktrees" / "alpha" / "index.lock";
  struct Case {
    long age;
    std::string content;
    bool removed;
  };
  for (const Case& c : {Case{61, "", true}, Case{3600, "", true}, Case{55, "", false},
                        Case{3600, "x", false}, Case{-3600, "", false}}) {
    testing::write_file(lock, c.content);
    testing::age_file(lock, c.age);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!fs::exists(lock), c.removed) << c.age << " s, '" << c.content << "'";
    if (c.removed) {
      EXPECT_EQ(err,
                "tracked: removed stale index.lock at " + lock.string() + " (>60s old, 0 bytes)\n");
    }
    fs::remove(lock);
  }
}

// The age counts whole seconds of the real difference: 60.6 s is not yet past 60.
TEST_F(WorktreeTest, StaleIndexLockAgeDropsTheFraction) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  const auto lock = seed() / "worktrees" / "alpha" / "index.lock";
  const auto modified =
      std::chrono::sys_days(std::chrono::year(2026) / 5 / 20) + std::chrono::milliseconds(900);
  struct Case {
    std::chrono::milliseconds later;
    bool removed;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(60'600), false},
                        Case{std::chrono::milliseconds(60'999), false},
                        Case{std::chrono::milliseconds(61'000), true}}) {
    testing::write_file(lock, "");
    const auto since_epoch = modified.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const struct timespec stamp {
      static_cast<time_t>(secs.count()),
          static_cast<long>(std::chrono::nanoseconds(since_epoch - secs).count())
    };
    const struct timespec times[2] = {stamp, stamp};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    platform::FakeWallClock clock(modified + c.later);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!fs::exists(lock), c.removed) << c.later.count() << " ms " << err;
    fs::remove(lock);
  }
}

TEST_F(WorktreeTest, WithoutGitEveryCallIsGitUnavailableAndWarnsOnce) {
  hide_git();
  // A fresh process, so that no earlier test has printed the once-per-process warning.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 3; ++i) {
          auto result = ensure_agent_worktree("alpha");
          if (result || result.error().kind != TrackedError::Kind::GitUnavailable) std::exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^WARNING: git unavailable \u2014 tracked-dir not versioned \\(commune/signoff still "
      "functional\\)\n$");
}

TEST_F(WorktreeTest, GitNeverClimbsIntoAnEnclosingRepository) {
  // The home directory lies inside the user's own repository, which has a worktree whose
  // folder is gone: a `worktree prune` that reached it would drop its record.
  const auto outer = make_repo("outer");
  git(outer, {"worktree", "add", "-q", (root() / "outer-wt").string()});
  fs::remove_all(root() / "outer-wt");
  ::setenv("QVL_HOME", (outer / "qvl").string().c_str(), 1);

  // A seed that looks set up but is no repository at all.
  testing::write_file(seed() / "HEAD", "ref: refs/heads/main\n");
  testing::write_file(seed() / "refs" / "heads" / "main", "0123\n");
  EXPECT_FALSE(ensure_agent_worktree("alpha"));
  EXPECT_TRUE(fs::exists(outer / ".git" / "worktrees" / "outer-wt"));
  EXPECT_EQ(git(outer, {"branch", "--list", "a-*"}), "");
}

}  // namespace
}  // namespace yav::store
