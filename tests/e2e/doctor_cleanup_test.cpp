// `yav doctor` and `yav cleanup-session` as a user runs them, against real listeners.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hidden_processes_posix.h"
#include "e2e/support/perch_fixtures.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Fakes a perch on disk without starting any process: info.json takes its id from the folder's own
// name, plus the given session, state and pid, and `ready` adds an empty ready file. The callers
// pass 0 as the pid of planted workers and 999999999 as a pid for a listener whose process is not
// running.
void plant(const fs::path& dir, const std::string& session, const std::string& state,
           const nlohmann::json& pid, bool ready) {
  fs::create_directories(dir);
  std::ofstream(dir / "info.json") << nlohmann::json{{"yav_id", dir.filename().string()},
                                                     {"started", "2026-12-12 10:00:00 PT"},
                                                     {"mode", "m"},
                                                     {"pid", pid},
                                                     {"session_id", session},
                                                     {"state", state}}
                                          .dump();
  // Opening and flushing a stream creates the empty file; the temporary closes it at the end of
  // the statement.
  if (ready) std::ofstream(dir / "ready").flush();
}

// Sets both access and modification time of `path` to 600 seconds (ten minutes) before now, so the
// doctor runs that follow see it as old rather than just made.
void age(const fs::path& path) {
  struct timespec times[2];
  for (auto& t : times) {
    t.tv_sec = ::time(nullptr) - 600;
    t.tv_nsec = 0;
  }
  // Flag 0 follows a symlink. Should the call fail, ASSERT returns only from this helper, and the
  // calling test goes on with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Starts a live listener for `id` in `session` and waits for its READY line on stderr; the process
// is returned even when that wait fails, so the test can still stop it.
std::unique_ptr<Process> listener(const Sandbox& box, const std::string& id,
                                  const std::string& session) {
  auto p = start_yav(box, {"poll", id, "listen", "--live", "--session-id", session});
  EXPECT_TRUE(p->wait_err_line(contains("READY:" + id))) << p->err();
  return p;
}

TEST(CleanupSession, StopsTheSessionsListenersRemovesItsWorkersAndLeavesOtherSessionsAlone) {
  Sandbox box;
  auto alice = listener(box, "alice", "S");
  auto bob = listener(box, "bob", "T");
  // Two workers of session S are nested under alice: the test expects the one in state "working"
  // to be removed and the one in state "psyche" to keep its ready file.
  plant(box.yavery() / "alice/nested/alice-w1", "S", "working", 0, true);
  plant(box.yavery() / "alice/nested/alice-psyche", "S", "psyche", 0, true);

  const RunResult r = run_yav(box, {"cleanup-session", "S"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("CLEANED:alice (session cleanup)"));
  EXPECT_THAT(r.err, HasSubstr("CLEANED:alice-w1 (session cleanup)"));
  // A wait_exit result other than -1 is taken to mean the listener has ended.
  EXPECT_NE(alice->wait_exit(), -1) << "alice's listener still runs";
  // Cleanup takes alice offline without deleting her: the ready file goes, info.json stays.
  EXPECT_FALSE(fs::exists(box.yavery() / "alice/ready"));
  EXPECT_TRUE(fs::exists(box.yavery() / "alice/info.json"));
  EXPECT_FALSE(fs::exists(box.yavery() / "alice/nested/alice-w1"));
  EXPECT_TRUE(fs::exists(box.yavery() / "alice/nested/alice-psyche/ready"));

  // Bob belongs to session T, so he must still be listed live and still take a message.
  const RunResult list = run_yav(box, {"list"});
  EXPECT_THAT(list.out, Not(HasSubstr("alice")));
  EXPECT_THAT(list.out, HasSubstr("LIVE:bob"));
  EXPECT_EQ(run_yav(box, {"send", "bob", "carol"}, "still here").out, "DELIVERED:bob\n");
  EXPECT_TRUE(bob->wait_out_line(contains("still here")));
  EXPECT_EQ(run_yav(box, {"stop", "bob"}).exit_code, 0);
  EXPECT_NE(bob->wait_exit(), -1);
}

TEST(Doctor, FixKeepsMessagesWaitingForAPerchThatHasNotStartedYet) {
  Sandbox box;
  ASSERT_THAT(run_yav(box, {"send", "carol", "dave"}, "wait for me").out,
              ::testing::StartsWith("SPOOLED:carol"));
  // Aging carol's folder makes it look like an old leftover; the spooled message alone must keep
  // `--fix` from removing it.
  age(box.yavery() / "carol");
  const RunResult fix = run_yav(box, {"doctor", "--fix"});
  EXPECT_THAT(fix.out, HasSubstr("WARN  messages:carol"));
  EXPECT_THAT(fix.out, HasSubstr("1 message(s) wait for carol, which has no perch -- kept (read "
                                 "them with `"));
  EXPECT_THAT(fix.out, HasSubstr(" poll carol --once`, which leaves a perch carol behind: "
                                 "`list` shows it live though nothing of it runs, until `"));
  EXPECT_THAT(fix.out, HasSubstr(" stop carol` takes it offline)\n"));
  EXPECT_THAT(fix.out, Not(HasSubstr("perch:carol")));
  EXPECT_THAT(fix.err, Not(HasSubstr("CLEANED:carol")));
  // What the hint says of the command it gives holds.
  auto carol = start_yav(box, {"poll", "carol", "--once"});
  EXPECT_TRUE(carol->wait_out_line(contains("wait for me"))) << carol->err();
  EXPECT_NE(carol->wait_exit(), -1);
  EXPECT_THAT(run_yav(box, {"list"}).out, HasSubstr("LIVE:carol\n"));
  EXPECT_EQ(run_yav(box, {"stop", "carol"}).out, "STOPPED:carol\n");
  const RunResult after = run_yav(box, {"list", "--all"});
  EXPECT_THAT(after.out, HasSubstr("OFFLINE:carol\n"));
  EXPECT_THAT(after.out, Not(HasSubstr("LIVE:carol")));
}

TEST(Doctor, FixRepairsWhatItReportsAndTheNextRunIsCleanOfIt) {
  Sandbox box;
  // Running `list` first makes the home exist as one in use before anything is planted in it.
  ASSERT_EQ(run_yav(box, {"list"}).exit_code, 0);  // a home in use
  // A listener row with a pid that is not running, and with a ready file that `--fix` has to
  // remove.
  plant(box.yavery() / "ghost", "S", "listener", 999999999, true);
  fs::create_directories(box.yavery() / "empty-dir");
  age(box.yavery() / "empty-dir");
  std::ofstream(box.home() / "status/.psyche-wrapper-ghost.pid") << "999999999";

  // YAV and LIVE are set in the environment, and the output is still checked to hold no escape
  // sequence.
  const RunResult first = run_yav(box, {"doctor"}, "", {{"YAV", "y"}, {"LIVE", "l"}});
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_THAT(first.out, HasSubstr("perch:ghost"));
  EXPECT_THAT(first.out, HasSubstr("perch:empty-dir"));
  EXPECT_THAT(first.out, HasSubstr("pid:.psyche-wrapper-ghost.pid"));
  EXPECT_THAT(first.out, HasSubstr("PASS  qvl layout"));
  EXPECT_THAT(first.out, Not(HasSubstr("\x1b[")));

  const RunResult fix = run_yav(box, {"doctor", "--fix"});
  EXPECT_THAT(fix.out, HasSubstr("stale -- removed ready file"));
  EXPECT_THAT(fix.out, HasSubstr("cleaned (top-level orphan removed)"));
  EXPECT_THAT(fix.out, HasSubstr("-- removed"));

  // After `--fix`, nothing the first run reported as stale or dead may come back; the perch of the
  // tool itself stays, shown offline.
  const RunResult again = run_yav(box, {"doctor"});
  EXPECT_THAT(again.out, Not(HasSubstr("stale (pid")));
  EXPECT_THAT(again.out, Not(HasSubstr("perch:empty-dir")));
  EXPECT_THAT(again.out, Not(HasSubstr("dead pid")));
  EXPECT_THAT(again.out, HasSubstr("OFFLINE self perch"));  // kept, as offline perches are

  // 4096 bytes of 'x' is no SQLite file, so the doctor must report FAIL for the registry and exit
  // with 1.
  std::ofstream(box.yavery() / ".registry") << std::string(4096, 'x');
  const RunResult broken = run_yav(box, {"doctor"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_THAT(broken.out, HasSubstr("FAIL  registry"));
  EXPECT_THAT(broken.out, HasSubstr(" failed\n"));
}

// A registry no listener can use as its own: the doctor fails it and says what comes next,
// `--fix` (which only removes rows) leaves it as it is, and the next listener sets it aside
// and carries messages.
TEST(Doctor, ARegistryNoListenerCanUseIsLeftToTheNextListenerWhichSetsItAside) {
  // Each case makes `.registry` unusable in another way; the doctor must fail it with the same
  // hint, and neither doctor run may change what kind of file it is.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"random bytes", [](const fs::path& file) { std::ofstream(file) << std::string(4096, 'x'); }},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }},
      {"a link",
       [](const fs::path& file) {
         std::ofstream(file.parent_path() / "elsewhere") << "not for yav";
         // The relative target is resolved against the link's own folder, so the link points at
         // the file written just above.
         fs::create_symlink("elsewhere", file);
       }},
      {"another layout",
       [](const fs::path& file) {
         // A database SQLite accepts, but whose agents table has other columns than the ones the
         // registry rows use further down (id, address, pid, started).
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE agents (name TEXT, port INTEGER)", nullptr,
                                nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       }},
  };
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    Sandbox box;
    ASSERT_EQ(run_yav(box, {"list"}).exit_code, 0);  // a home in use
    const fs::path file = box.yavery() / ".registry";
    plant(file);
    // symlink_status reads the link itself rather than its target, so a link that was replaced by
    // a plain file would show up as a different kind.
    const auto kind = fs::symlink_status(file).type();
    for (const char* fix : {"", "--fix"}) {
      std::vector<std::string> args{"doctor"};
      // The empty string stands for a plain `doctor` run with no flag.
      if (*fix != '\0') args.push_back(fix);
      const RunResult doctor = run_yav(box, args);
      EXPECT_EQ(doctor.exit_code, 1) << doctor.out;
      EXPECT_THAT(doctor.out, HasSubstr("FAIL  registry"));
      EXPECT_THAT(doctor.out, HasSubstr("; the next listener sets the file aside\n"));
      EXPECT_EQ(fs::symlink_status(file).type(), kind);
    }

    // The first listener must report that the registry could not be used, set it aside and deliver
    // anyway; after that, the doctor passes the registry.
    auto alice = listener(box, "alice", "S");
    EXPECT_THAT(alice->err(), HasSubstr("could not be used"));
    const RunResult sent = run_yav(box, {"send", "alice", "bob"}, "through");
    EXPECT_EQ(sent.out, "DELIVERED:alice\n") << sent.err;
    EXPECT_TRUE(alice->wait_out_line(contains("through"))) << alice->out();
    const RunResult after = run_yav(box, {"doctor"});
    EXPECT_THAT(after.out, HasSubstr("PASS  registry"));
    EXPECT_EQ(run_yav(box, {"stop", "alice"}).exit_code, 0);
    EXPECT_EQ(alice->wait_exit(), 0);
  }
}

// Runs `sql` on the registry of `yavery`.
void registry_exec(const fs::path& yavery, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((yavery / ".registry").c_str(), &db), SQLITE_OK);
  // The 10-second busy timeout lets the statement wait while a running listener holds the database
  // lock, instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// A row naming alice's listener under another id: its process runs and its port answers, but
// no sender takes it for bob's listener, so neither does the doctor, and --fix removes it as
// a sender drops it.
TEST(Doctor, ARowNamingAnotherIdsListenerIsStaleAndFixRemovesIt) {
  Sandbox box;
  auto alice = listener(box, "alice", "S");
  // Copies alice's row under the id bob, with the same address, pid and start time, so the process
  // is alive and the port answers but the row is not bob's.
  registry_exec(box.yavery(),
                "INSERT INTO agents SELECT 'bob', address, pid, started FROM agents "
                "WHERE id = 'alice'");
  const RunResult doctor = run_yav(box, {"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("WARN  registry"));
  EXPECT_THAT(doctor.out, HasSubstr("  1 alive, 1 stale\n"));
  const RunResult fix = run_yav(box, {"doctor", "--fix"});
  EXPECT_THAT(fix.out, HasSubstr("  1 alive, 1 stale -- cleaned\n"));
  // An empty address means there is no row for that id; alice's row must survive the clean.
  EXPECT_EQ(registered_address(box.yavery(), "bob"), "");
  EXPECT_NE(registered_address(box.yavery(), "alice"), "");
  EXPECT_THAT(run_yav(box, {"doctor"}).out, HasSubstr("  1 entries, all healthy\n"));
  EXPECT_EQ(run_yav(box, {"send", "alice", "carol"}, "still here").out, "DELIVERED:alice\n");
  EXPECT_TRUE(alice->wait_out_line(contains("still here")));
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).exit_code, 0);
  EXPECT_NE(alice->wait_exit(), -1);
}

// A doctor that cannot see the listener's process (as another user's, or one a process table
// hides: here, from a user namespace) cannot tell whether the row is the listener's: the row
// is named as such and kept, --fix or not.
TEST(Doctor, ARowWhoseProcessCannotBeSeenIsNamedAndKept) {
  // The test is skipped, with the reason given, where processes cannot be hidden from a user
  // namespace.
  if (auto why = cannot_hide_processes()) GTEST_SKIP() << *why;
  Sandbox box;
  auto alice = listener(box, "alice", "S");
  const std::string address = registered_address(box.yavery(), "alice");
  const std::string unseen = "its process cannot be seen (another user's, or hidden): alice\n";
  for (const std::string fix : {"", "--fix"}) {
    SCOPED_TRACE(fix);
    // The full command line starts with the binary path, because with_processes_hidden wraps the
    // whole command; so the Process is built directly instead of through run_yav.
    std::vector<std::string> args{yav_binary(), "doctor"};
    if (!fix.empty()) args.push_back(fix);
    Process doctor(with_processes_hidden(args), sandbox_options(box));
    EXPECT_EQ(doctor.wait_exit(), 0) << doctor.err();
    // Both runs count the row as stale, and `--fix` even says "cleaned", yet its detail line says
    // "kept" and the registered address stays the same.
    EXPECT_THAT(doctor.out(), HasSubstr(fix.empty() ? "  0 alive, 1 stale\n"
                                                    : "  0 alive, 1 stale -- cleaned\n"));
    EXPECT_THAT(doctor.out(),
                HasSubstr((fix.empty() ? "1 cannot be told: " : "1 kept: ") + unseen));
    EXPECT_EQ(registered_address(box.yavery(), "alice"), address);
  }
  EXPECT_EQ(run_yav(box, {"send", "alice", "carol"}, "still here").out, "DELIVERED:alice\n");
  EXPECT_TRUE(alice->wait_out_line(contains("still here")));
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).exit_code, 0);
  EXPECT_NE(alice->wait_exit(), -1);
}

}  // namespace
}  // namespace yav::e2e
