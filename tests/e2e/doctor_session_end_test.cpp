// The SessionEnd hook with the real Claude Code CLI: a session that ends stops and cleans its
// own perches, a live agent's pair among them, and a /clear, after which the conversation goes
// on, leaves them alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/claude_client.h"
#include "e2e/support/harness.h"
#include "e2e/support/spool_rows.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

void plant_leftover(const fs::path& dir, const std::string& session, const std::string& state,
                    const Json& pid) {
  fs::create_directories(dir);
  std::ofstream(dir / "info.json") << Json{
      {"yav_id", dir.filename().string()},
      {"started", "2026-12-12 10:00:00 PT"},
      {"mode", "m"},
      {"pid", pid},
      {"session_id", session},
      {"state", state}}.dump();
  std::ofstream(dir / "ready").flush();
}

class SessionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    YAV_REQUIRE_CLAUDE_CODE();
    claude_ = std::make_unique<ClaudeCode>(box_);
    ASSERT_FALSE(claude_->api().base_url().empty());
    ASSERT_TRUE(claude_->install_plugin());
  }

  std::unique_ptr<Process> listener(const std::string& id, const std::string& session) {
    auto p = start_yav(box_, {"poll", id, "listen", "--live", "--session-id", session});
    EXPECT_TRUE(p->wait_err_line(contains("READY:" + id))) << p->err();
    return p;
  }

  Sandbox box_;
  std::unique_ptr<ClaudeCode> claude_;
};

TEST_F(SessionEnd, AnEndedSessionsPerchesAreNoLongerLive) {
  const std::string session = random_uuid();
  auto alice = listener("alice", session);
  auto bob = listener("bob", random_uuid());
  plant_leftover(box_.yavery() / "alice/nested/alice-w1", session, "working", 0);
  // A live Self whose Psyche wrapper still runs: stopped at once too, and its wrapper woken.
  plant_leftover(box_.yavery() / "eve", session, "live", ::getpid());
  std::ofstream(box_.home() / "status/.psyche-wrapper-eve.pid") << ::getpid();
  ASSERT_THAT(run_yav(box_, {"list"}).out, HasSubstr("LIVE:alice"));

  const RunResult r = claude_->prompt("hello", {"--session-id", session});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // Stopped by the hook itself, before the client exited.
  std::string list = run_yav(box_, {"list"}).out;
  EXPECT_THAT(list, Not(HasSubstr("alice")));
  EXPECT_THAT(list, Not(HasSubstr("LIVE:eve")));
  EXPECT_EQ(run_yav(box_, {"send", "eve", "bob"}, "LATE-NOTE").out,
            "SPOOLED:eve (no listener reached; the message waits in its spool)\n");
  EXPECT_NE(alice->wait_exit(), -1) << "alice's listener still runs: " << alice->err();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(box_.yavery() / "alice/nested/alice-w1"); }))
      << "the worker perch of the ended session is still there";
  EXPECT_TRUE(fs::exists(box_.yavery() / "alice/info.json"));
  EXPECT_TRUE(fs::exists(box_.yavery() / "eve/info.json"));
  // No Psyche listens here: the wake waits in the Psyche perch's spool, from nobody.
  const fs::path eve_psyche = box_.yavery() / "eve/nested/eve-psyche";
  ASSERT_TRUE(wait_until([&] { return !spool_rows(eve_psyche).empty(); }));
  EXPECT_EQ(spool_rows(eve_psyche).front().body, "ORPHAN_CHECK_NOW");
  EXPECT_EQ(spool_rows(eve_psyche).front().from, "");
  list = run_yav(box_, {"list"}).out;
  EXPECT_THAT(list, HasSubstr("LIVE:bob"));
  EXPECT_EQ(run_yav(box_, {"stop", "bob"}).exit_code, 0);
}

Json run_bash(const std::string& command) {
  return Json::array({{{"tool", "Bash"}, {"input", {{"command", command}, {"description", "x"}}}}});
}

Json rule(const std::string& last_user_contains, const Json& reply) {
  return {{"last_user_contains", last_user_contains}, {"times", 1}, {"reply", reply}};
}

// A process that is running (a zombie waiting for its reaper has ended).
bool running(int pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A live agent whose session ends (here the `-p` session's input closes; an interactive
// `/exit` ends the same way): its Self is offline at once, and its Psyche wrapper, a real
// Claude Code session beside it, is woken, gives the Psyche its final turn and ends, long
// before the five minutes after which it would look again by itself.
TEST_F(SessionEnd, AnEndedLiveSessionStopsItsSelfAtOnceAndItsPairEnds) {
  const std::string yav = (claude_->plugin_root() / "yav").string();
  // The wrapper runs `claude` from PATH for the Psyche: here the real client.
  fs::create_symlink(claude_code_binary(), box_.root() / "fakes" / "claude");
  claude_->api().set_rules(Json::array({
      rule("command-name>/qvl:live", run_bash(yav + " live start alice")),
      rule("LIVE:alice", Json::array({{{"tool", "Monitor"},
                                       {"input",
                                        {{"command", yav + " poll alice listen --live"},
                                         {"description", "qvl event"},
                                         {"timeout_ms", 600000}}}}})),
      rule("Monitor started", Json::array({{{"text", "ARMED"}}})),
  }));
  Process::Options options;
  options.env = claude_->environment({{"CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS", "4000"}});
  options.cwd = box_.project();
  options.hold_input = true;
  const Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", "/live alice"}}}};
  Process self({claude_code_binary().string(), "-p", "--input-format", "stream-json",
                "--output-format", "stream-json", "--verbose", "--session-id", random_uuid()},
               options);
  self.write_input(line.dump() + "\n");
  ASSERT_TRUE(wait_until([&] { return claude_->api().calls_containing("Monitor started") > 0; },
                         kClientWait))
      << self.err();
  const fs::path pid_file = box_.home() / "status/.psyche-wrapper-alice.pid";
  const std::string pid_text = read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const int wrapper = std::stoi(pid_text);
  const fs::path wrapper_log = box_.home() / "logs_latest/psyche-wrapper-alice.log";
  // The wrapper has seen its Self alive: only then does it count as gone later.
  ASSERT_TRUE(wait_until(
      [&] { return read_file(wrapper_log).find("poll iteration 1") != std::string::npos; },
      kClientWait))
      << read_file(wrapper_log);
  ASSERT_THAT(run_yav(box_, {"list"}).out, HasSubstr("LIVE:alice"));

  self.close_input();
  ASSERT_EQ(self.wait_exit(kClientWait), 0) << self.err();
  // The Self at once; its Psyche until its final turn is over.
  EXPECT_THAT(run_yav(box_, {"list"}).out, Not(HasSubstr("LIVE:alice\n")));
  EXPECT_EQ(run_yav(box_, {"send", "alice", "bob"}, "AFTER-THE-END").out,
            "SPOOLED:alice (no listener reached; the message waits in its spool)\n");
  const bool ended = wait_until([&] { return !running(wrapper); }, kClientWait);
  if (!ended) ::kill(wrapper, SIGKILL);
  EXPECT_TRUE(ended) << read_file(wrapper_log);
  EXPECT_FALSE(fs::exists(pid_file));
  // The home's Spine and Touch, which the live start began, run on; the pair is gone.
  EXPECT_THAT(run_yav(box_, {"list"}).out, Not(HasSubstr("LIVE:alice")));
}

TEST_F(SessionEnd, AClearLeavesTheLiveAgentsPerchesUntouched) {
  const std::string session = random_uuid();
  auto alice = listener("alice", session);
  plant_leftover(box_.yavery() / "alice/nested/alice-w1", session, "working", 0);
  // `claude -p "/clear"` ends the old session (reason "clear") and starts a new one: a hook of
  // the new session's start looks at the perches between the two.
  const fs::path log = box_.root() / "between.log";
  const std::string check =
      "test -e '" + (box_.yavery() / "alice/ready").string() + "' && test -e '" +
      (box_.yavery() / "alice/nested/alice-w1/ready").string() + "' && kill -0 " +
      std::to_string(alice->pid()) + " && echo UNTOUCHED >> '" + log.string() +
      "' || echo TOUCHED >> '" + log.string() + "'";
  const fs::path settings = box_.claude_dir() / "settings.json";
  Json s = Json::parse(read_file(settings));
  s["hooks"]["SessionStart"] =
      Json::array({{{"matcher", "clear"},
                    {"hooks", Json::array({{{"type", "command"}, {"command", check}}})}}});
  std::ofstream(settings) << s.dump(2);

  const RunResult r = claude_->prompt("/clear", {"--session-id", session});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(log), "UNTOUCHED\n");
  EXPECT_EQ(run_yav(box_, {"stop", "alice"}).exit_code, 0);
}

}  // namespace
}  // namespace yav::e2e
