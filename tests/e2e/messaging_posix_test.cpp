// The messaging road where it meets POSIX: a listener frozen with SIGSTOP, a real git
// repository, the process table under /proc and a shell-script launcher.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

RunResult git_in(const Sandbox& box, const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string()});
  auto options = sandbox_options(box);
  Process git(args, options);
  RunResult r;
  r.exit_code = git.wait_exit();
  r.out = git.out();
  r.err = git.err();
  return r;
}

TEST(Messaging, ListenerStoppedPastTheSendersDeadlinePrintsEachMessageOnce) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  // While the listener is frozen, both senders connect and write their frames into its
  // backlog; nobody takes them, so both keep their messages in the spool.
  ::kill(static_cast<pid_t>(alice->pid()), SIGSTOP);
  std::vector<std::unique_ptr<Process>> senders;
  for (int s = 0; s < 2; ++s) {
    Process::Options o = sandbox_options(box);
    o.input = fmt::format("queued {}", s);
    senders.push_back(std::make_unique<Process>(
        std::vector<std::string>{yav_binary(), "send", "alice", fmt::format("s{}", s)}, o));
  }
  for (auto& sender : senders) {
    EXPECT_EQ(sender->wait_exit(), 0) << sender->err();
    EXPECT_THAT(sender->out(), StartsWith("SPOOLED:alice"));
  }
  ::kill(static_cast<pid_t>(alice->pid()), SIGCONT);
  // The listener wakes late: it must not print the frames too. A message sent after them
  // comes after any such double.
  EXPECT_EQ(send(box, "alice", "bob", "last").out, "DELIVERED:alice\n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(alice->wait_out_line([](const std::string&) { return true; })) << alice->out();
  }
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0);
  EXPECT_THAT(alice->out_lines(),
              testing::UnorderedElementsAre(msg_line("s0", "queued 0"), msg_line("s1", "queued 1"),
                                            msg_line("bob", "last")));
}

TEST(PerchCommands, ListHereFindsThePerchesThatListenedInThisRepository) {
  Sandbox box;
  ASSERT_EQ(git_in(box, box.project(), {"init", "-q", "-b", "trunk"}).exit_code, 0);
  ASSERT_EQ(
      git_in(box, box.project(), {"remote", "add", "origin", "git@host:me/upstream.git"}).exit_code,
      0);
  const fs::path elsewhere = box.root() / "elsewhere";
  fs::create_directories(elsewhere);

  auto alice = listen(box, {"poll", "alice"});
  auto options = sandbox_options(box);
  options.cwd = elsewhere;
  Process bob({yav_binary(), "poll", "bob"}, options);
  ASSERT_TRUE(bob.wait_err_line(contains("READY:bob"))) << bob.err();

  // The repository's folder name and its remote's name, with the branch, once each.
  auto history = read_json(box.yavery() / "alice" / "info.json")["project_history"];
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["name"], "project");
  EXPECT_EQ(history[1]["name"], "upstream");
  EXPECT_EQ(history[0]["branch"], "trunk");
  EXPECT_EQ(read_json(box.yavery() / "bob" / "info.json")["project_history"][0]["name"],
            "elsewhere");

  EXPECT_EQ(run_yav(box, {"list", "--here"}).out, "LIVE:alice\n");
  EXPECT_EQ(run_yav(box, {"list"}).out, "LIVE:alice\nLIVE:bob\n");

  // Listening again in the same project refreshes its entries instead of adding more.
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).exit_code, 0);
  EXPECT_EQ(alice->wait_exit(), 0);
  auto again = listen(box, {"poll", "alice"});
  auto refreshed = read_json(box.yavery() / "alice" / "info.json")["project_history"];
  ASSERT_EQ(refreshed.size(), 2u) << refreshed.dump();
  EXPECT_EQ(refreshed[0]["first_seen"], history[0]["first_seen"]);
  EXPECT_EQ(run_yav(box, {"list", "--here"}).out, "LIVE:alice\n");
}

TEST(Handoff, StreamListenerRestartsFromTheNewerExecutable) {
  Sandbox box;
  const fs::path newer = install_newer(box);
  auto alice = start_yav(box, {"poll", "alice", "listen", "--live", "--session-id", "S-1"});
  // The original and then its successor announce themselves.
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice")));
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice")));
  const fs::path info_path = box.yavery() / "alice" / "info.json";
  ASSERT_TRUE(wait_until([&] {
    auto text = read_file(info_path);
    return !text.empty() && read_json(info_path)["pid"] != alice->pid() &&
           read_json(info_path)["pid"].is_number();
  }));
  auto info = read_json(info_path);
  const int successor = info["pid"].get<int>();
  EXPECT_EQ(fs::canonical(fmt::format("/proc/{}/exe", successor)), fs::canonical(newer));
  // Same perch, same session, same owner: nothing about it was minted anew.
  EXPECT_EQ(info["session_id"], "S-1");
  EXPECT_NE(info["parent_pid"], alice->pid());
  EXPECT_EQ(info["cwd"], box.project().string());
  EXPECT_EQ(info["state"], "live");

  // The successor prints to the same reader.
  EXPECT_EQ(send(box, "alice", "bob", "after the switch").out, "DELIVERED:alice\n");
  EXPECT_TRUE(alice->wait_out_line(
      [](const std::string& l) { return l == msg_line("bob", "after the switch"); }));
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  EXPECT_EQ(alice->wait_exit(), 0);
}

// A perch stopped while its listener hands over (a session that ends just then) stays
// stopped: the successor does not make it ready again, and ends, and the first process with
// it, each in order.
TEST(Handoff, APerchStoppedDuringTheHandOverStaysStopped) {
  Sandbox box;
  const fs::path began = box.root() / "successor-began";
  const fs::path gate = box.root() / "successor-gate";
  // The successor is held at its start until the test lets it go.
  install_newer(box, fmt::format("#!/bin/sh\ncase \"$1\" in poll)\n  : > '{}'\n"
                                 "  while [ ! -e '{}' ]; do sleep 0.05; done;;\nesac\n"
                                 "exec '{}' \"$@\"\n",
                                 began.string(), gate.string(), yav_binary()));
  auto alice = start_yav(box, {"poll", "alice", "listen", "--live", "--session-id", "S-1"});
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice"))) << alice->err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(began); })) << alice->err();
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  std::ofstream(gate).flush();
  EXPECT_EQ(alice->wait_exit(), 0) << alice->err();
  EXPECT_FALSE(fs::exists(box.yavery() / "alice" / "ready"));
  EXPECT_EQ(run_yav(box, {"list"}).out.find("alice"), std::string::npos);
}

TEST(Handoff, ManifestNamingTheRunningProgramStartsNoLoop) {
  Sandbox box;
  // A launcher in the install folder that runs this very executable.
  install_newer(box, fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", yav_binary()));
  auto alice = start_yav(box, {"poll", "alice", "listen", "--live"});
  // The launcher is asked its version off the listener's loop: the hand-off comes first.
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice"))) << alice->err();
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice"))) << alice->err();
  EXPECT_EQ(send(box, "alice", "bob", "hello").exit_code, 0);
  ASSERT_TRUE(alice->wait_out_line(contains(">hello</EVENT>"))) << alice->err();
  // One hand-off to the launcher, whose successor does not hand off again.
  std::size_t readies = 0;
  for (std::size_t at = 0; (at = alice->err().find("READY:alice", at)) != std::string::npos; ++at) {
    ++readies;
  }
  EXPECT_EQ(readies, 2u) << alice->err();
}

// One start of a stand-in for an installed program: its pid, the pid of the child it started,
// and when it started (milliseconds of the wall clock).
struct StandInStart {
  pid_t pid = 0;
  pid_t child = 0;
  long long at_ms = 0;
};

std::vector<StandInStart> stand_in_starts(const fs::path& log) {
  std::vector<StandInStart> starts;
  for (const auto& line : complete_lines(read_file(log))) {
    StandInStart s;
    std::istringstream(line) >> s.pid >> s.child >> s.at_ms;
    starts.push_back(s);
  }
  return starts;
}

// Whether a process runs: it exists and is no zombie that nobody reaped yet.
bool still_runs(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A stop that finds the first process of a hand-over (it read the record before the hand-over,
// as a session's end may) asks the successor in its place: the first process, which only waits
// on it, ends with its successor's code instead of dying of the request and leaving it behind.
TEST(Handoff, AStopThatFindsTheFirstProcessAsksItsSuccessorInstead) {
  Sandbox box;
  install_newer(box);
  auto alice = start_yav(box, {"poll", "alice", "listen", "--live", "--session-id", "S-1"});
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice")));
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice")));
  const fs::path info_path = box.yavery() / "alice" / "info.json";
  const std::string own_pid = fmt::format("\"pid\":{},", alice->pid());
  std::string record;
  ASSERT_TRUE(wait_until([&] {
    record = read_file(info_path);
    return record.find("\"pid\":") != std::string::npos &&
           record.find(own_pid) == std::string::npos;
  }));
  const int successor = read_json(info_path)["pid"].get<int>();
  // Held still, so that only the stop ends it: it is asked, and then ended by force.
  ASSERT_EQ(::kill(successor, SIGSTOP), 0);
  const std::string successor_pid = fmt::format("\"pid\":{},", successor);
  record.replace(record.find(successor_pid), successor_pid.size(), own_pid);
  std::ofstream(info_path, std::ios::trunc) << record;

  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  EXPECT_EQ(alice->wait_exit(), 128 + SIGKILL) << alice->err();
  EXPECT_FALSE(still_runs(successor));
}

// An installed program that never answers `--version` (it starts a child of its own and
// waits for it) holds no message back, is asked seldom, and is ended with its child whenever
// the listener gives up on it.
TEST(Handoff, AProgramThatNeverAnswersItsVersionHoldsNoMessage) {
  Sandbox box;
  const fs::path starts = box.root() / "stand-in-starts";
  install_newer(box,
                fmt::format("#!/bin/sh\nsleep 100000 &\necho \"$$ $! $(date +%s%3N)\" >> '{}'\n"
                            "wait\n",
                            starts.string()));
  {
    // The question is under way (and far from its limit) when the message is sent.
    auto alice = listen(box, {"poll", "alice"}, {{"YAV_VERSION_ANSWER_LIMIT_MS", "600000"}});
    ASSERT_TRUE(wait_until([&] { return !stand_in_starts(starts).empty(); })) << alice->err();
    const StandInStart asked = stand_in_starts(starts)[0];
    EXPECT_EQ(send(box, "alice", "bob", "while it is asked").exit_code, 0);
    ASSERT_TRUE(alice->wait_out_line(contains(">while it is asked</EVENT>"))) << alice->err();
    EXPECT_TRUE(still_runs(asked.pid) && still_runs(asked.child));
    alice->terminate();
    EXPECT_EQ(alice->wait_exit(), 0) << alice->err();
    // The listener's end gives the question up, and the stand-in goes with its child.
    EXPECT_TRUE(wait_until([&] { return !still_runs(asked.pid) && !still_runs(asked.child); }));
    EXPECT_EQ(stand_in_starts(starts).size(), 1u);
  }
  fs::remove(starts);
  // An answer limit shorter than the pauses, so the gaps between starts show the pauses.
  constexpr long long kRecheckMs = 250;
  auto alice = listen(box, {"poll", "alice"},
                      {{"YAV_VERSION_ANSWER_LIMIT_MS", "1000"},
                       {"YAV_HANDOFF_RECHECK_MS", std::to_string(kRecheckMs)}});
  // A question given up before the stand-in logged its start (a busy machine's shell) only
  // means a later logged start, since the pause grows after each silence.
  ASSERT_TRUE(
      wait_until([&] { return stand_in_starts(starts).size() >= 3; }, std::chrono::minutes(5)))
      << alice->err();
  const auto seen = stand_in_starts(starts);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // After the i-th silence a pause of four recheck periods, four times longer each time.
    EXPECT_GE(seen[i].at_ms - seen[i - 1].at_ms, kRecheckMs << (2 * i)) << i;
    // Each one given up on was ended with its child before the next was started.
    EXPECT_FALSE(still_runs(seen[i - 1].pid)) << i;
    EXPECT_FALSE(still_runs(seen[i - 1].child)) << i;
  }
  EXPECT_EQ(send(box, "alice", "bob", "between questions").exit_code, 0);
  ASSERT_TRUE(alice->wait_out_line(contains(">between questions</EVENT>"))) << alice->err();
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0) << alice->err();
  // Named once in the listener's log, however often it was asked.
  const std::string naming = "WARNING: no hand-off to " + (box.root() / "plugin-cache").string();
  std::size_t named = 0;
  for (std::size_t at = 0; (at = alice->err().find(naming, at)) != std::string::npos; ++at) {
    ++named;
  }
  EXPECT_EQ(named, 1u) << alice->err();
}

// A live Self's listener ends before the deadline of the Monitor it was armed under, which
// counts from that first arm: a successor started by an update keeps that deadline, however
// long a listener of its own would run (here the newer program grants its own ten minutes).
TEST(Handoff, ALiveSuccessorKeepsTheDeadlineOfTheFirstStart) {
  Sandbox box;
  install_newer(box, fmt::format("#!/bin/sh\nYAV_LIVE_LISTEN_LIMIT_MS=600000 exec '{}' \"$@\"\n",
                                 yav_binary()));
  auto alice =
      start_yav(box, {"poll", "alice", "listen", "--live"}, {{"YAV_LIVE_LISTEN_LIMIT_MS", "3000"}});
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice"))) << alice->err();
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice"))) << alice->err();
  ASSERT_EQ(alice->wait_exit(std::chrono::minutes(2)), 0) << alice->err();
  ASSERT_EQ(alice->out_lines().size(), 1u) << alice->out();
  EXPECT_THAT(alice->out_lines()[0], StartsWith("[yav] The listener of alice ends here"));
}

// The re-arm notice names the program installed now, also when an update renamed the running
// program's folder away and put the new version under the old name (no installed-plugins
// manifest tells of it) before the listener first had to name it.
TEST(LiveListener, TheReArmNoticeNamesTheProgramItWasStartedAs) {
  Sandbox box;
  const fs::path folder = box.root() / "plugin" / "1.0.0";
  auto install = [&] {
    fs::create_directories(folder);
    fs::copy_file(yav_binary(), folder / "yav");
    fs::permissions(folder / "yav", fs::perms::owner_all);
  };
  install();
  Process::Options options = sandbox_options(box);
  options.env = box.environment({{"YAV_LIVE_LISTEN_LIMIT_MS", "5000"}});
  Process alice({(folder / "yav").string(), "poll", "alice", "listen", "--live"}, options);
  ASSERT_TRUE(alice.wait_err_line(contains("READY:alice"))) << alice.err();
  // Held still while the update runs, so the update is over before its deadline.
  ASSERT_EQ(::kill(static_cast<pid_t>(alice.pid()), SIGSTOP), 0);
  fs::rename(folder, box.root() / "plugin" / "1.0.0.old");
  install();
  fs::remove_all(box.root() / "plugin" / "1.0.0.old");
  ASSERT_EQ(::kill(static_cast<pid_t>(alice.pid()), SIGCONT), 0);
  ASSERT_EQ(alice.wait_exit(std::chrono::minutes(1)), 0) << alice.err();
  ASSERT_EQ(alice.out_lines().size(), 1u) << alice.out();
  EXPECT_NE(alice.out_lines()[0].find("command \"" + (folder / "yav").string() +
                                      " poll alice listen --live\""),
            std::string::npos)
      << alice.out();
}

}  // namespace
}  // namespace yav::e2e
