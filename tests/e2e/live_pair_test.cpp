// A whole live pair under the real Claude Code CLI (against the mock model API): `/live alice`
// in a session, the Psyche a second real Claude Code session run by the wrapper, messages to
// both, and `/signoff` ending the pair.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/support/claude_client.h"
#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json bash(const std::string& command) {
  return Json::array(
      {{{"tool", "Bash"}, {"input", {{"command", command}, {"description", "x"}}}}});
}

Json text(const std::string& words) { return Json::array({{{"text", words}}}); }

Json rule(const std::string& last_user_contains, const Json& reply) {
  return {{"last_user_contains", last_user_contains}, {"times", 1}, {"reply", reply}};
}

// One user message of a stream-JSON input.
std::string user_line(const std::string& words) {
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", words}}}}.dump() + "\n";
}

// The session a model call belongs to (the client sends it in the metadata).
std::string call_session(const Json& call) {
  if (!call.contains("metadata") || !call["metadata"].contains("user_id")) return "";
  Json user = Json::parse(call["metadata"]["user_id"].get<std::string>(), nullptr, false);
  return user.is_object() ? user.value("session_id", "") : "";
}

std::vector<Json> calls_of(const MockModelApi& api, const std::string& session) {
  std::vector<Json> out;
  for (Json& call : api.message_calls()) {
    if (call_session(call) == session) out.push_back(std::move(call));
  }
  return out;
}

int occurrences(const std::string& body, const std::string& what) {
  int n = 0;
  for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
  return n;
}

// A process that is running (a zombie waiting for its reaper has ended).
bool running(int pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class LivePair : public ::testing::Test {
 protected:
  void SetUp() override {
    YAV_REQUIRE_CLAUDE_CODE();
    ::signal(SIGPIPE, SIG_IGN);
    claude_ = std::make_unique<ClaudeCode>(box_);
    ASSERT_FALSE(claude_->api().base_url().empty());
    ASSERT_TRUE(claude_->install_plugin());
    yav_ = (claude_->plugin_root() / "yav").string();
    // The wrapper runs `claude` from PATH for the Psyche: here the real client, ahead of
    // the fake that the other tests use.
    fs::create_symlink(claude_code_binary(), box_.root() / "fakes" / "claude");
  }

  // The Spine that `live start` started would revive a wrapper killed here.
  void TearDown() override {
    box_.stop_supervisors();
    if (wrapper_pid_ > 0 && running(wrapper_pid_)) ::kill(wrapper_pid_, SIGKILL);
  }

  Sandbox box_;
  std::unique_ptr<ClaudeCode> claude_;
  std::string yav_;
  int wrapper_pid_ = 0;
};

TEST_F(LivePair, LiveStartsARealPsycheThatAnswersMessagesAndSignoffEndsThePair) {
  auto bob = start_yav(box_, {"poll", "bob", "listen"});
  ASSERT_TRUE(bob->wait_err_line(contains("READY:bob"))) << bob->err();

  const std::string psyche_md = "You are the Psyche of the live agent `alice`";
  claude_->api().set_rules(Json::array({
      // The Self: /live starts the pair and arms the listener; /signoff ends it.
      rule("command-name>/qvl:live", bash(yav_ + " live start alice")),
      rule("LIVE:alice",
           Json::array({{{"tool", "Monitor"},
                         {"input",
                          {{"command", yav_ + " poll alice listen --live"},
                           {"description", "qvl event"},
                           {"timeout_ms", 600000}}}}})),
      rule("Monitor started", text("ARMED")),
      rule("command-name>/qvl:signoff",
           bash(yav_ + " live signoff alice --message '<live-context>FINAL-NOTE</live-context>'")),
      rule("SIGNED_OFF:alice", text("SIGNED")),
      // The Psyche: its opening prompt, a question, its final turn.
      rule(psyche_md, text("I am the Psyche of alice.")),
      rule("PSY-QUESTION-1", text("Let me answer.\n[[REPLY]]PSY-ANSWER-1[[/REPLY]]")),
      rule("Inbound init_signoff envelope", text("Context saved.")),
  }));

  // The Self: a session whose user types one line after another.
  const std::string session = random_uuid();
  Process::Options options;
  options.env = claude_->environment({{"CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS", "20000"}});
  options.cwd = box_.project();
  options.hold_input = true;
  Process self({claude_code_binary().string(), "-p", "--input-format", "stream-json",
                "--output-format", "stream-json", "--verbose", "--session-id", session},
               options);
  self.write_input(user_line("/live alice"));

  // alice's perch is the session's, and its listener runs under the Monitor.
  ASSERT_TRUE(wait_until([&] { return claude_->api().calls_containing("Monitor started") > 0; },
                         kClientWait))
      << self.err();
  const Json info = Json::parse(read_file(box_.yavery() / "alice" / "info.json"), nullptr, false);
  ASSERT_TRUE(info.is_object());
  // Bound to this session's Claude Code process (what the hooks and `whoami` look up).
  EXPECT_EQ(info.value("parent_pid", 0u), self.pid()) << info.dump();
  const fs::path pid_file = box_.home() / "status" / ".psyche-wrapper-alice.pid";
  const std::string pid_text = read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  wrapper_pid_ = std::stoi(pid_text);
  ASSERT_TRUE(running(wrapper_pid_));

  // The Psyche is a real session that was given psyche.md as its opening prompt.
  const fs::path perch = box_.yavery() / "alice" / "nested" / "alice-psyche";
  const fs::path wrapper_log = box_.home() / "logs_latest" / "psyche-wrapper-alice.log";
  std::string psyche;
  ASSERT_TRUE(wait_until(
      [&] {
        Json state = Json::parse(read_file(perch / "wrapper-state.json"), nullptr, false);
        if (state.is_object()) psyche = state.value("session_uuid", "");
        return !psyche.empty() && !calls_of(claude_->api(), psyche).empty();
      },
      kClientWait))
      << read_file(wrapper_log);
  ASSERT_TRUE(wait_until([&] { return read_file(wrapper_log).find("poll iteration 1") !=
                                      std::string::npos; },
                         kClientWait))
      << read_file(wrapper_log);
  {
    const auto calls = calls_of(claude_->api(), psyche);
    const Json& first_user = calls.front()["messages"].front();
    EXPECT_NE(first_user.dump().find(psyche_md), std::string::npos) << first_user.dump();
  }

  // A message to the Psyche is answered in its resumed session; the REPLY reaches bob.
  RunResult sent = run_yav(box_, {"send", "alice-psyche", "bob"}, "PSY-QUESTION-1");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(bob->wait_out_line(contains("PSY-ANSWER-1"), kClientWait))
      << bob->out() << read_file(wrapper_log);
  {
    const Json* asked = nullptr;
    const auto calls = calls_of(claude_->api(), psyche);
    for (const Json& call : calls) {
      if (call.dump().find("PSY-QUESTION-1") != std::string::npos) {
        asked = &call;
        break;
      }
    }
    ASSERT_NE(asked, nullptr);
    // Resumed: the same session, with the opening prompt still in its conversation.
    EXPECT_NE(asked->dump().find(psyche_md), std::string::npos);
    EXPECT_NE(read_file(wrapper_log).find("to resume:"), std::string::npos);
  }

  // A message to the Self reaches its model, once.
  sent = run_yav(box_, {"send", "alice", "bob"}, "SELF-MSG-1");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const Json& call : calls_of(claude_->api(), session)) {
          if (call.dump().find("SELF-MSG-1") != std::string::npos) return true;
        }
        return false;
      },
      kClientWait));

  // /signoff ends the pair: the Psyche's final turn, the wrapper gone with its pid file,
  // the signoff row in the sessions log.
  self.write_input(user_line("/signoff"));
  ASSERT_TRUE(wait_until([&] { return claude_->api().calls_containing("SIGNED_OFF:alice") > 0; },
                         kClientWait))
      << self.err();
  EXPECT_TRUE(wait_until([&] { return !running(wrapper_pid_); }, kClientWait))
      << read_file(wrapper_log);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_NE(read_file(wrapper_log).find("Final psyche invocation complete"), std::string::npos)
      << read_file(wrapper_log);
  int final_turns = 0;
  for (const Json& call : calls_of(claude_->api(), psyche)) {
    const auto& messages = call["messages"];
    if (messages.back().dump().find("Inbound init_signoff envelope") != std::string::npos) {
      ++final_turns;
    }
  }
  EXPECT_GE(final_turns, 1);
  bool signoff_row = false;
  const std::string sessions =
      read_file(box_.home() / "psyches" / "tracked" / "agents" / "alice" / "sessions.log");
  for (std::size_t at = 0, end; at < sessions.size(); at = end + 1) {
    end = sessions.find('\n', at);
    if (end == std::string::npos) end = sessions.size();
    Json row = Json::parse(sessions.substr(at, end - at), nullptr, false);
    if (row.is_object() && row.value("trigger", "") == "signoff" &&
        row.value("session_uuid", "") == psyche) {
      signoff_row = true;
    }
  }
  EXPECT_TRUE(signoff_row) << sessions;

  self.close_input();
  EXPECT_EQ(self.wait_exit(kClientWait), 0) << self.err();

  // Across the whole session the Self's model was shown the message once, and nothing of it
  // went to the Psyche.
  const auto self_calls = calls_of(claude_->api(), session);
  ASSERT_FALSE(self_calls.empty());
  EXPECT_EQ(occurrences(self_calls.back().dump(), "SELF-MSG-1"), 1);
  int self_calls_with_it = 0;
  for (const Json& call : self_calls) {
    if (call.dump().find("SELF-MSG-1") != std::string::npos) ++self_calls_with_it;
  }
  EXPECT_EQ(claude_->api().calls_containing("SELF-MSG-1"), self_calls_with_it);
  // Nothing the model was given was refused for permission.
  for (const Json& call : self_calls) {
    EXPECT_EQ(call.dump().find("requires approval"), std::string::npos);
  }
}

}  // namespace
}  // namespace yav::e2e
