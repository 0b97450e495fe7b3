// The life of live agents around their Psyche wrappers, with the real `yav` and a stand-in
// `claude`: starts that race, the Spine that each start makes sure of, records that name the
// wrong process, and what a start says to its caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/pid_probe_posix.h"
#include "e2e/support/spool_rows.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The processes of `box`'s home started as `yav <role> <word>…` whose words after the role
// begin with `first`: the program at work, not the copies that supervise its children
// (those are forked with exit signal 0, field 38 of stat).
std::vector<int> processes(const Sandbox& box, const std::string& role, const std::string& first) {
  std::vector<int> out;
  const std::string home = "QVL_HOME=" + box.home().string() + '\0';
  const std::string words = role + '\0' + first + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.rfind(yav_binary() + '\0' + words, 0) != 0) continue;
    if (read_file(entry.path() / "environ").find(home) == std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || stat[paren + 2] == 'Z') continue;
    // Fields after the name: state is field 3, exit signal field 38.
    std::vector<std::string> fields;
    std::string rest = stat.substr(paren + 2);
    for (std::size_t at = 0; at <= rest.size();) {
      const std::size_t end = rest.find(' ', at);
      fields.push_back(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (fields.size() > 35 && fields[35] == "0") continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

class LiveLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(box_.root() / "rules.json", "[]");
    env_ = {{"FAKE_CLAUDE_LOG", (box_.root() / "claude.log").string()},
            {"FAKE_CLAUDE_RULES", (box_.root() / "rules.json").string()}};
  }
  int wrapper_pid(const std::string& self) const {
    const std::string text =
        read_file(box_.home() / "status" / (".psyche-wrapper-" + self + ".pid"));
    return text.empty() ? 0 : std::stoi(text);
  }

  Sandbox box_;
  std::map<std::string, std::optional<std::string>> env_;
};

// Several `live start`s at once, of one agent and of others, and the Spine's revive beside
// them: one wrapper per agent, one Spine and one Touch for the home.
TEST_F(LiveLifecycle, StartsThatRaceRunOneWrapperPerAgentAndOneSpine) {
  std::vector<std::unique_ptr<Process>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(start_yav(box_, {"live", "start", "alice"}, env_));
  starts.push_back(start_yav(box_, {"live", "start", "bob"}, env_));
  starts.push_back(start_yav(box_, {"live", "start", "carol"}, env_));
  auto by_spine = env_;
  by_spine["YAV_SPINE_REVIVE"] = "1";
  starts.push_back(start_yav(box_, {"live", "revive", "alice"}, by_spine));
  int started_alice = 0;
  for (auto& start : starts) {
    ASSERT_EQ(start->wait_exit(120s), 0) << start->out() << start->err();
    if (start->out().find("LIVE:alice (Psyche alice-psyche started") != std::string::npos) {
      ++started_alice;
    }
  }
  EXPECT_EQ(started_alice, 1);
  for (const std::string self : {"alice", "bob", "carol"}) {
    const auto wrappers = processes(box_, "_psyche-wrapper", self);
    ASSERT_EQ(wrappers.size(), 1u) << self;
    EXPECT_EQ(wrappers[0], wrapper_pid(self)) << self;
  }
  ASSERT_TRUE(wait_until([&] { return !processes(box_, "_touch-wrapper", "main-spine").empty(); }));
  EXPECT_EQ(processes(box_, "_spine-wrapper", "main-spine").size(), 1u);
  EXPECT_EQ(processes(box_, "_touch-wrapper", "main-spine").size(), 1u);
  EXPECT_EQ(pid_in(box_.yavery() / "main-spine" / "info.json"),
            processes(box_, "_spine-wrapper", "main-spine").front());

  // A later start finds them running and starts nothing.
  auto again = run_yav(box_, {"live", "start", "bob"}, "", env_);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("LIVE:bob (its Psyche is already running"));
  EXPECT_THAT(again.out, Not(HasSubstr("SPINE_STARTED")));
  EXPECT_EQ(processes(box_, "_psyche-wrapper", "bob").size(), 1u);
  EXPECT_EQ(processes(box_, "_spine-wrapper", "main-spine").size(), 1u);
}

// `live stop x-spine` signals only this home's Spine and Touch of those ids: a record that
// names an unrelated process, one that ignores TERM, or another home's Spine, ends nothing.
TEST_F(LiveLifecycle, StoppingASpineByAStaleOrCraftedRecordEndsNoOtherProcess) {
  Sandbox other;
  auto other_spine = run_yav(other, {"live", "boot-spine", "x"});
  ASSERT_EQ(other_spine.exit_code, 0) << other_spine.err;
  const int foreign = pid_in(other.yavery() / "x-spine" / "info.json");
  Process sleeper({"/bin/sleep", "1000"}, sandbox_options(box_));
  Process stubborn({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 1000"}, sandbox_options(box_));
  ASSERT_TRUE(wait_until([&] {
    return read_file("/proc/" + std::to_string(stubborn.pid()) + "/cmdline")
               .rfind("/bin/sleep", 0) == 0;
  }));
  struct Case {
    const char* what;
    int pid;
  } cases[] = {{"an unrelated sleep", static_cast<int>(sleeper.pid())},
               {"a TERM-ignoring process", static_cast<int>(stubborn.pid())},
               {"another home's Spine", foreign}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* perch : {"x-spine", "x-touch"}) {
      write_file(box_.yavery() / perch / "info.json",
                 std::string(R"({"yav_id":")") + perch +
                     R"(","started":"s","mode":"listen","pid":)" + std::to_string(c.pid) +
                     R"(,"session_id":"s","state":")" +
                     (std::string(perch) == "x-spine" ? "spine" : "touch") + R"("})");
      write_file(box_.yavery() / perch / "ready", "");
    }
    auto stop = run_yav(box_, {"live", "stop", "x-spine"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_THAT(stop.out, Not(HasSubstr("STOPPED")));
    EXPECT_THAT(stop.err, HasSubstr("x-spine: pid " + std::to_string(c.pid) +
                                    " of its record is not this home's Spine; left alone"));
    EXPECT_TRUE(alive(c.pid));
    // Nor does a boot believe such a record: it starts this home's own pair.
    auto boot = run_yav(box_, {"live", "boot-spine", "x"});
    EXPECT_EQ(boot.exit_code, 0) << boot.err;
    EXPECT_THAT(boot.out, HasSubstr("SPINE_STARTED:x-spine"));
    const int ours = pid_in(box_.yavery() / "x-spine" / "info.json");
    EXPECT_NE(ours, c.pid);
    ASSERT_TRUE(wait_until([&] { return !processes(box_, "_touch-wrapper", "x-spine").empty(); }));
    auto stop_ours = run_yav(box_, {"live", "stop", "x-spine"});
    EXPECT_THAT(stop_ours.out, HasSubstr("STOPPED:x-spine (pid " + std::to_string(ours) + ")"));
    EXPECT_TRUE(wait_until([&] {
      return processes(box_, "_spine-wrapper", "x-spine").empty() &&
             processes(box_, "_touch-wrapper", "x-spine").empty();
    }));
    EXPECT_TRUE(alive(c.pid));
  }
  EXPECT_TRUE(alive(foreign));
}

// A shell whose process is named `claude`, as `live start` finds its session's Claude Code
// process.
fs::path session_shell(const Sandbox& box) {
  const fs::path claude = box.root() / "session-bin" / "claude";
  if (!fs::exists(claude)) {
    fs::create_directories(claude.parent_path());
    fs::copy_file("/bin/sh", claude);
  }
  return claude;
}

// A stand-in Claude Code session running `yav <args>` as its child.
std::unique_ptr<Process> start_in_session(
    const Sandbox& box, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& env) {
  const fs::path claude = session_shell(box);
  // `; exit` keeps the shell from handing its process over to yav.
  std::vector<std::string> argv{claude.string(), "-c", "\"$0\" \"$@\"; exit $?", yav_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options options = sandbox_options(box);
  options.env = box.environment(env);
  return std::make_unique<Process>(argv, options);
}

// Two sessions press Enter on `/live dora` together: the start that binds the perch first
// makes its session dora; the other, finding the perch bound moments ago by a session whose
// listener is not up yet, is told ALREADY_LIVE and changes nothing.
TEST_F(LiveLifecycle, TwoSessionsStartingOneIdAtOnceGiveOneSelf) {
  auto first = start_in_session(box_, {"live", "start", "dora"}, env_);
  auto second = start_in_session(box_, {"live", "start", "dora"}, env_);
  const int first_exit = first->wait_exit(120s);
  const int second_exit = second->wait_exit(120s);
  Process* self = first_exit == 0 ? first.get() : second.get();
  Process* refused = first_exit == 0 ? second.get() : first.get();
  ASSERT_EQ(first_exit + second_exit, 1)
      << first->out() << first->err() << second->out() << second->err();
  EXPECT_THAT(self->out(), HasSubstr("LIVE:dora (Psyche dora-psyche started"));
  EXPECT_THAT(self->out(), HasSubstr("Now start your listener"));
  EXPECT_THAT(refused->err(), HasSubstr("ALREADY_LIVE:dora"));
  EXPECT_THAT(refused->out(), Not(HasSubstr("LIVE:dora")));
  // The perch names the session whose start answered LIVE.
  auto info = nlohmann::json::parse(read_file(box_.yavery() / "dora" / "info.json"));
  EXPECT_EQ(info["parent_pid"].get<int>(), static_cast<int>(self->pid()));
  EXPECT_EQ(processes(box_, "_psyche-wrapper", "dora").size(), 1u);
  // The same session starting again is no other session.
  auto again = start_in_session(box_, {"live", "start", "dora"}, env_);
  ASSERT_EQ(again->wait_exit(120s), 0) << again->err();
}

// A revive from a plain terminal of an agent that another session has just started is
// refused, with advice that fits a revive and nothing else: no word of a pair that starts.
TEST_F(LiveLifecycle, AReviveRefusedSaysSoAlone) {
  // A session that started alice and stays, its listener not yet up.
  Process::Options options = sandbox_options(box_);
  options.env = box_.environment(env_);
  Process session({session_shell(box_).string(), "-c", "\"$0\" live start alice && exec sleep 600",
                   yav_binary()},
                  options);
  ASSERT_TRUE(session.wait_out_line(contains("LIVE:alice"), 60s)) << session.err();

  auto revived = run_yav(box_, {"live", "revive", "alice"}, "", env_);
  EXPECT_NE(revived.exit_code, 0);
  EXPECT_EQ(revived.err,
            "ALREADY_LIVE:alice was started moments ago in another Claude Code "
            "session (pid " +
                std::to_string(session.pid()) +
                "), whose listener is starting; revive it from that session, or "
                "sign it off there first\n");
  EXPECT_EQ(revived.out, "");
  ASSERT_EQ(run_yav(box_, {"live", "stop", "alice"}).exit_code, 0);
  session.kill();
}

// A session that is one agent's Self is refused a second agent, found by its Claude Code
// process or by its session id; the id it asked for gets no record. Once it signed off, it
// may start another.
TEST_F(LiveLifecycle, ASessionThatIsOneAgentIsRefusedASecond) {
  Process::Options options = sandbox_options(box_);
  options.env = box_.environment(env_);
  // carol's session stays: once its process ends, the Spine's Touch ends carol, however slow
  // the steps below are.
  Process session({session_shell(box_).string(), "-c", "\"$0\" live start carol && exec sleep 600",
                   yav_binary()},
                  options);
  ASSERT_TRUE(session.wait_out_line(contains("LIVE:carol"), 120s)) << session.err();
  // The same Claude Code process (one shell runs both starts).
  const fs::path claude = box_.root() / "session-bin" / "claude";
  Process both({claude.string(), "-c", "\"$0\" live start erin; \"$0\" live start dora; exit $?",
                yav_binary()},
               options);
  EXPECT_NE(both.wait_exit(120s), 0);
  EXPECT_THAT(both.err(), HasSubstr("START_FAILED:dora: this session is already the live agent "
                                    "erin; one session is one agent: sign erin off first "
                                    "(/signoff), or start dora in another Claude Code session"));
  EXPECT_FALSE(fs::exists(box_.yavery() / "dora" / "info.json"));
  EXPECT_TRUE(processes(box_, "_psyche-wrapper", "dora").empty());

  // The same session by its id, from outside any Claude Code process.
  auto carol_session =
      nlohmann::json::parse(read_file(box_.yavery() / "carol" / "info.json"))["session_id"]
          .get<std::string>();
  auto by_id = env_;
  by_id["YAV_SESSION_ID"] = carol_session;
  auto refused = run_yav(box_, {"live", "start", "dora"}, "", by_id);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("this session is already the live agent carol"));
  EXPECT_FALSE(fs::exists(box_.yavery() / "dora" / "info.json"));
  // The refused id is none of the project's agents: those started are, erin the last.
  const auto ids =
      nlohmann::json::parse(read_file(box_.project() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(ids["last_used"], "erin") << ids.dump();
  EXPECT_EQ(ids["ids"].size(), 2u) << ids.dump();
  EXPECT_THAT(ids.dump(), Not(HasSubstr("dora")));
  auto spec = run_yav(box_, {"live", "pick-spec"}, "", env_);
  EXPECT_EQ(spec.exit_code, 0) << spec.err;
  EXPECT_THAT(spec.out, Not(HasSubstr("dora")));

  ASSERT_EQ(run_yav(box_, {"live", "signoff", "carol", "0"}, "", by_id).exit_code, 0);
  auto after = run_yav(box_, {"live", "start", "dora"}, "", by_id);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("LIVE:dora"));
  session.kill();
}

// What a start tells its caller: the listener to arm only when none runs, and that no
// Claude Code session owns an agent started from a plain terminal.
TEST_F(LiveLifecycle, TheStartAnswerFitsWhatRuns) {
  auto first = run_yav(box_, {"live", "start", "alice"}, "", env_);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("Now start your listener"));
  EXPECT_THAT(first.out, HasSubstr("SPINE_STARTED:main-spine"));
  // This test is no Claude Code process.
  EXPECT_THAT(first.err, HasSubstr("WARNING: no Claude Code session owns alice"));

  auto listener = start_yav(box_, {"poll", "alice", "listen", "--live"});
  ASSERT_TRUE(listener->wait_err_line(contains("READY:alice"))) << listener->err();
  auto revived = run_yav(box_, {"live", "revive", "alice"}, "", env_);
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  EXPECT_THAT(revived.out, HasSubstr("Psyche alice-psyche started"));
  EXPECT_THAT(revived.out, HasSubstr("Your listener is already running (pid " +
                                     std::to_string(listener->pid()) + ")"));
  EXPECT_THAT(revived.out, Not(HasSubstr("Now start your listener")));
  EXPECT_THAT(revived.out, Not(HasSubstr("SPINE_STARTED")));
  EXPECT_EQ(processes(box_, "_psyche-wrapper", "alice").size(), 1u);
}

// A stopped agent's session asks whoami how to go on. While its Psyche runs: listen again, or
// end it with /signoff. Once the Psyche has ended the pair (the next message to it found its
// Self stopped), listening again would serve a Self without a Psyche: /live brings the pair
// back, and a start does start a Psyche.
TEST_F(LiveLifecycle, WhoamiNamesTheWayBackOfAStoppedAgentWithOrWithoutItsPsyche) {
  auto session = env_;
  session["YAV_SESSION_ID"] = "s-1";
  session["YAV_WRAPPER_GRACE_MS"] = "100";
  ASSERT_EQ(run_yav(box_, {"live", "start", "alice"}, "", session).exit_code, 0);
  // Stopped once the wrapper looked at its Self and went on to its inner poll, which waits
  // for a message or the pulse.
  const fs::path log = box_.home() / "logs_latest" / "psyche-wrapper-alice.log";
  ASSERT_TRUE(wait_until([&] {
    return read_file(log).find("ready file exists: true") != std::string::npos;
  })) << read_file(log);
  ASSERT_EQ(run_yav(box_, {"stop"}, "", session).out, "STOPPED:alice\n");
  const std::string stopped =
      "NO_PERCH:no active perch belongs to this session; alice stopped in it and is still its "
      "own";
  auto whoami = run_yav(box_, {"whoami"}, "", session);
  EXPECT_EQ(whoami.exit_code, 1);
  EXPECT_THAT(whoami.err, StartsWith(stopped + ": start its listener again with `"));
  EXPECT_THAT(whoami.err, EndsWith(" poll alice listen --live`, or end the agent with /signoff\n"));

  ASSERT_EQ(run_yav(box_, {"send", "alice-psyche", "bob"}, "anyone there?").exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return processes(box_, "_psyche-wrapper", "alice").empty(); }, 120s))
      << read_file(log);
  whoami = run_yav(box_, {"whoami"}, "", session);
  EXPECT_EQ(whoami.exit_code, 1);
  EXPECT_EQ(whoami.err, stopped +
                            ", but its Psyche has ended: /live alice brings the pair back (and "
                            "/signoff after that ends it with a final commune)\n");
  auto again = run_yav(box_, {"live", "start", "alice"}, "", session);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("LIVE:alice (Psyche alice-psyche started"));
  EXPECT_EQ(processes(box_, "_psyche-wrapper", "alice").size(), 1u);
  EXPECT_EQ(run_yav(box_, {"live", "stop", "alice"}, "", env_).exit_code, 0);
}

// A pair that `live start` begins does not answer what an ended pair held for another try
// (a pair stopped during the message's pause, or one of a version that kept it at a
// sign-off): each is named to the Self, and no turn carries it.
TEST_F(LiveLifecycle, ANewStartNamesWhatAnEndedPairHeldAndAnswersNone) {
  const fs::path psyche = box_.yavery() / "alice" / "nested" / "alice-psyche";
  fs::create_directories(psyche);
  write_file(psyche / "in-flight.jsonl",
             nlohmann::json({{"id", 4},
                             {"starts", 0},
                             {"body", R"(<EVENT type="msg" from="bob">OLD-HELD question</EVENT>)"},
                             {"failures", 2},
                             {"due_ms", 1}})
                     .dump() +
                 "\n");
  auto env = env_;
  env["YAV_WRAPPER_ORPHAN_CADENCE_SECS"] = "1";
  auto start = run_yav(box_, {"live", "start", "alice"}, "", env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  const fs::path log = box_.home() / "logs_latest" / "psyche-wrapper-alice.log";
  // What it found in the record is dealt with before its first poll.
  ASSERT_TRUE(wait_until([&] {
    return read_file(log).find("poll iteration 1 starting") != std::string::npos;
  })) << read_file(log);
  std::vector<SpoolRowText> told;
  for (auto& row : spool_rows(box_.yavery() / "alice")) {
    if (row.body.starts_with("PSYCHE_UNANSWERED:")) told.push_back(row);
  }
  ASSERT_EQ(told.size(), 1u) << read_file(log);
  EXPECT_EQ(told[0].from, "alice-psyche");
  EXPECT_EQ(told[0].body,
            "PSYCHE_UNANSWERED:alice-psyche could not answer a message from bob: its turn failed "
            "and the pair ended before its next try. Tell them if it matters. It began: OLD-HELD "
            "question");
  EXPECT_FALSE(fs::exists(psyche / "in-flight.jsonl"));
  EXPECT_THAT(read_file(box_.root() / "claude.log"), Not(HasSubstr("OLD-HELD")));
  auto stop = run_yav(box_, {"live", "stop", "alice"}, "", env_);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
}

// Without a `claude` to run, the start says the Psyche cannot start, for the reason the list
// gives once the wrapper tried.
TEST_F(LiveLifecycle, AStartWithoutClaudeSaysThePsycheCannotStart) {
  auto env = env_;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  auto start = run_yav(box_, {"live", "start", "alice"}, "", env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  const std::string reason = "claude: No such file or directory";
  EXPECT_THAT(start.out, HasSubstr("LIVE:alice (Psyche alice-psyche cannot start: " + reason +
                                   "; wrapper pid"));
  EXPECT_THAT(start.out, Not(HasSubstr("started: wrapper pid")));
  EXPECT_TRUE(wait_until([&] {
    return run_yav(box_, {"list", "--all"}).out.find("(failed: " + reason + ")") !=
           std::string::npos;
  })) << run_yav(box_, {"list", "--all"}).out;
}

// A project whose `.claude` is a link: the start writes nothing into the link's target and
// forwards no sign-off found there.
TEST_F(LiveLifecycle, AStartLeavesALinkedClaudeFolderAlone) {
  const fs::path elsewhere = box_.root() / "elsewhere";
  write_file(elsewhere / "alice-signoff.md", "NOT-THIS-PROJECT\n");
  fs::create_directory_symlink(elsewhere, box_.project() / ".claude");
  auto start = run_yav(box_, {"live", "start", "alice"}, "", env_);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_THAT(start.err, HasSubstr(".claude is a symbolic link or not a folder; left alone"));
  EXPECT_FALSE(fs::exists(elsewhere / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(read_file(elsewhere / "alice-signoff.md"), "NOT-THIS-PROJECT\n");
  for (const auto& row : spool_rows(box_.yavery() / "alice" / "nested" / "alice-psyche")) {
    EXPECT_THAT(row.body, Not(HasSubstr("NOT-THIS-PROJECT")));
  }
  EXPECT_THAT(read_file(box_.root() / "claude.log"), Not(HasSubstr("NOT-THIS-PROJECT")));
}

}  // namespace
}  // namespace yav::e2e
