// A live agent under the real Claude Code CLI (against the mock model API): the plugin's
// slash commands in default permission mode, the Self's listener under the Monitor tool,
// and what reaches the model of the messages sent to it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/support/claude_client.h"
#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json tool(const std::string& name, const Json& input) {
  return Json::array({{{"tool", name}, {"input", input}}});
}

Json bash(const std::string& command) {
  return tool("Bash", {{"command", command}, {"description", "x"}});
}

Json rule(const std::string& last_user_contains, const Json& reply) {
  return {{"last_user_contains", last_user_contains}, {"times", 1}, {"reply", reply}};
}

// A rule for the first request of a run only: the later ones end in a tool result.
Json first_rule(const std::string& last_user_contains, const Json& reply) {
  return {{"last_user_contains", last_user_contains}, {"reply", reply}};
}

// How often `text` occurs in the body of the last model call: every call carries the whole
// conversation, so this is how often the model was shown it.
int occurrences_in_last_call(const MockModelApi& api, const std::string& text) {
  auto calls = api.message_calls();
  if (calls.empty()) return 0;
  const std::string body = calls.back().dump();
  int n = 0;
  for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++n;
  return n;
}

// The tool results the model was given, in order.
std::vector<std::string> tool_results(const MockModelApi& api) {
  std::vector<std::string> out;
  auto calls = api.message_calls();
  if (calls.empty()) return out;
  for (const Json& message : calls.back()["messages"]) {
    if (!message["content"].is_array()) continue;
    for (const Json& block : message["content"]) {
      if (block.value("type", "") != "tool_result") continue;
      out.push_back(block["content"].is_string() ? block["content"].get<std::string>()
                                                 : block["content"].dump());
    }
  }
  return out;
}

// The bodies of the spool rows not yet handed out.
std::vector<std::string> undelivered_bodies(const fs::path& perch) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((perch / "spool.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT body FROM messages WHERE delivered = 0 ORDER BY id", -1, &st,
                       nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::vector<int> delivered_flags(const fs::path& perch) {
  std::vector<int> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((perch / "spool.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT delivered FROM messages ORDER BY id", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The pid of a running `yav poll <id>` named by the perch's record; 0 when none.
int listener_pid(const Sandbox& box, const std::string& id) {
  Json info = Json::parse(read_file(box.yavery() / id / "info.json"), nullptr, false);
  if (!info.is_object() || !info["pid"].is_number_integer()) return 0;
  const int pid = info["pid"].get<int>();
  const std::string cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  return cmdline.find(std::string("poll") + '\0' + id) != std::string::npos ? pid : 0;
}

class LiveClient : public ::testing::Test {
 protected:
  void SetUp() override {
    YAV_REQUIRE_CLAUDE_CODE();
    claude_ = std::make_unique<ClaudeCode>(box_);
    ASSERT_FALSE(claude_->api().base_url().empty());
    ASSERT_TRUE(claude_->install_plugin());
    yav_ = (claude_->plugin_root() / "yav").string();
  }

  // No wrapper outlives the test, and the Spine that `live start` started revives none.
  void TearDown() override {
    box_.stop_supervisors();
    const std::string pid_text = read_file(box_.home() / "status/.psyche-wrapper-alice.pid");
    if (pid_text.empty()) return;
    const int pid = std::stoi(pid_text);
    if (read_file(fs::path("/proc") / pid_text / "cmdline").find("_psyche-wrapper") !=
        std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }

  // `claude -p` running beside the test; in default permission mode unless `bypass`. It
  // stays while a monitor runs, and stops the monitor `ceiling_ms` after its last turn.
  std::unique_ptr<Process> start_claude(
      const std::string& prompt, bool bypass, const std::string& ceiling_ms = "20000",
      std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv{claude_code_binary().string(), "-p", "--output-format", "json",
                                  "--session-id", session_};
    if (bypass) argv.push_back("--dangerously-skip-permissions");
    argv.push_back(prompt);
    Process::Options options;
    env["CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS"] = ceiling_ms;
    options.env = claude_->environment(env);
    options.cwd = box_.project();
    return std::make_unique<Process>(argv, options);
  }

  Json monitor(int timeout_ms) const {
    return tool("Monitor", {{"command", yav_ + " poll alice listen --live"},
                            {"description", "qvl event"},
                            {"timeout_ms", timeout_ms}});
  }

  Sandbox box_;
  std::unique_ptr<ClaudeCode> claude_;
  std::string yav_;
  std::string session_ = random_uuid();
};

TEST_F(LiveClient, SlashLiveBindsThePerchArmsTheListenerAndEachMessageReachesTheModelOnce) {
  claude_->api().set_rules(Json::array({
      rule("command-name>/qvl:live", bash(yav_ + " live start alice")),
      // While no listener runs, a message waits in the spool; the next tool call's hook
      // hands it over.
      rule("LIVE:alice", bash("printf '%s-%s\\n' NOLISTEN MSG-2 | " + yav_ + " send alice carol")),
      rule("SPOOLED:alice", monitor(600000)),
      rule("Monitor started", bash(yav_ + " whoami")),
      rule("WHOAMI:alice", Json::array({{{"text", "ARMED"}}})),
  }));
  auto client = start_claude("/live alice", false);

  // The listener runs under the Monitor: a message sent now is an event of the session.
  ASSERT_TRUE(wait_until([&] { return listener_pid(box_, "alice") != 0; }, kClientWait))
      << client->err();
  ASSERT_TRUE(wait_until([&] { return claude_->api().calls_containing("WHOAMI:alice") > 0; },
                         kClientWait));
  ASSERT_EQ(run_yav(box_, {"send", "alice", "bob"}, "EVT-MSG-1").out, "DELIVERED:alice\n");
  ASSERT_TRUE(wait_until([&] { return claude_->api().calls_containing("EVT-MSG-1") > 0; },
                         kClientWait));
  EXPECT_EQ(client->wait_exit(kClientWait), 0) << client->err();

  for (const std::string& result : tool_results(claude_->api())) {
    EXPECT_EQ(result.find("requires approval"), std::string::npos) << result;
    EXPECT_EQ(result.find("InputValidationError"), std::string::npos) << result;
    // The session that ran `live start` owns the agent.
    EXPECT_EQ(result.find("no Claude Code session owns"), std::string::npos) << result;
  }
  EXPECT_GE(claude_->api().calls_containing("Monitor started"), 1);
  EXPECT_EQ(occurrences_in_last_call(claude_->api(), "NOLISTEN-MSG-2"), 1);
  for (int flag : delivered_flags(box_.yavery() / "alice")) EXPECT_EQ(flag, 1);
  EXPECT_EQ(occurrences_in_last_call(claude_->api(), "EVT-MSG-1"), 1);
  const Json ids = Json::parse(read_file(box_.project() / ".claude/LIVE_AGENT_IDS.json"));
  EXPECT_EQ(ids["last_used"], "alice");
}

// Fast traffic across the end of a listener and the start of the next: the listener keeps
// inside the client's event rate (which drops the events above it) and ends itself before
// the Monitor's deadline (after which the client drops what it reads), the model re-arms it,
// and every message reaches the model once, as an event or through the hooks, or still
// waits in the spool.
TEST_F(LiveClient, AListenerTheMonitorEndsAndTheModelReArmsLosesAndDoublesNoMessage) {
  ASSERT_EQ(run_yav(box_, {"setup", "alice"}).exit_code, 0);
  // The first monitor's deadline is 20 s; its listener ends itself after 6 s, as it does
  // before the ten minutes of a Monitor armed as the texts say. The second one ends the
  // same way and is not re-armed, so the client ends after it.
  claude_->api().set_rules(Json::array({
      rule("ARM-IT", monitor(20000)),
      rule("stream ended", monitor(600000)),
      rule("Monitor expired", monitor(600000)),
  }));
  auto client = start_claude("ARM-IT", true, "20000", {{"YAV_LIVE_LISTEN_LIMIT_MS", "6000"}});
  ASSERT_TRUE(wait_until([&] { return listener_pid(box_, "alice") != 0; }, kClientWait))
      << client->err();
  const int first = listener_pid(box_, "alice");

  // About 20 messages a second, across the end of the first listener and the start of the
  // second, so some meet a listener and some its absence.
  int sent = 0;
  std::vector<std::string> answers;
  auto send = [&] {
    ++sent;
    RunResult r = run_yav(box_, {"send", "alice", "bob"}, "SEQ-" + std::to_string(sent) + "-END");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    answers.push_back(r.out);
  };
  while (listener_pid(box_, "alice") == first && sent < 2000) {
    send();
    ::usleep(50'000);
  }
  ASSERT_TRUE(wait_until(
      [&] {
        const int now = listener_pid(box_, "alice");
        return now != 0 && now != first;
      },
      kClientWait));
  for (int i = 0; i < 40; ++i) {
    send();
    ::usleep(50'000);
  }
  EXPECT_EQ(client->wait_exit(kClientWait), 0) << client->err();
  const std::vector<std::string> waiting = undelivered_bodies(box_.yavery() / "alice");
  for (int n = 1; n <= sent; ++n) {
    const std::string text = "SEQ-" + std::to_string(n) + "-END";
    const int seen = occurrences_in_last_call(claude_->api(), text);
    const auto kept = std::count_if(waiting.begin(), waiting.end(), [&](const std::string& b) {
      return b.find(text) != std::string::npos;
    });
    EXPECT_EQ(seen + kept, 1) << "message " << n << " of " << sent << ": " << answers[n - 1]
                              << " seen " << seen << ", waiting " << kept;
  }
  EXPECT_EQ(claude_->api().calls_containing("events suppressed"), 0);
  EXPECT_EQ(claude_->api().calls_containing("too much output"), 0);
  EXPECT_GE(claude_->api().calls_containing("stream ended"), 1);
  // The listener's own last line told the model to re-arm it, with the call.
  EXPECT_GE(claude_->api().calls_containing(
                "Re-arm it now, once: call the Monitor tool with command"),
            1);
  EXPECT_EQ(occurrences_in_last_call(claude_->api(), "SEQ-1-END"), 1);
}

// An update while the Self's listener runs under the Monitor: the listener hands over to the
// program installed now, and the successor ends where the first listener would have ended,
// before the Monitor's deadline, however long a listener of its own would run (the new program
// here grants itself ten minutes). Its notice reaches the model, which re-arms.
TEST_F(LiveClient, AListenerHandedOverByAnUpdateAsksForItsReArmBeforeTheMonitorEnds) {
  ASSERT_EQ(run_yav(box_, {"setup", "alice"}).exit_code, 0);
  claude_->api().set_rules(Json::array({
      rule("ARM-IT", monitor(40000)),
      rule("The listener of alice ends here", monitor(600000)),
  }));
  auto client = start_claude("ARM-IT", true, "20000", {{"YAV_LIVE_LISTEN_LIMIT_MS", "10000"}});
  ASSERT_TRUE(wait_until([&] { return listener_pid(box_, "alice") != 0; }, kClientWait))
      << client->err();
  const int first = listener_pid(box_, "alice");

  // The update: a new file under the installed program's name, and the manifest written anew.
  const fs::path installed = fs::path(yav_);
  write_file(installed.string() + ".new",
             "#!/bin/sh\nYAV_LIVE_LISTEN_LIMIT_MS=600000 exec '" + yav_binary() + "' \"$@\"\n");
  fs::permissions(installed.string() + ".new", fs::perms::owner_all);
  fs::rename(installed.string() + ".new", installed);
  const fs::path manifest = box_.claude_dir() / "plugins" / "installed_plugins.json";
  write_file(manifest, read_file(manifest));

  ASSERT_TRUE(wait_until(
      [&] {
        const int now = listener_pid(box_, "alice");
        return now != 0 && now != first;
      },
      kClientWait))
      << client->err();
  const int successor = listener_pid(box_, "alice");
  ASSERT_NE(read_file(fs::path("/proc") / std::to_string(successor) / "environ")
                .find("YAV_HANDOFF_CHILD="),
            std::string::npos);
  ASSERT_TRUE(wait_until(
      [&] { return claude_->api().calls_containing("The listener of alice ends here") > 0; }, 120s))
      << client->err();
  // Re-armed: a listener of a new Monitor.
  EXPECT_TRUE(wait_until(
      [&] {
        const int now = listener_pid(box_, "alice");
        return now != 0 && now != first && now != successor;
      },
      kClientWait))
      << client->err();
  EXPECT_EQ(client->wait_exit(kClientWait), 0) << client->err();
}

// `/force-stop` leaves the agent its session's: in default permission mode the session
// rings as it and starts its listener again without a prompt, and after a second
// `/force-stop` `/signoff` still finds it and ends the pair with its Psyche's final turn.
// One session throughout (its end would end the pair): the user's turns go in one by one.
void force_stopped_agent_rings_listens_again_and_signs_off(const Sandbox& box, ClaudeCode& claude) {
  const std::string yav = (claude.plugin_root() / "yav").string();
  const std::string session = random_uuid();
  const Json monitor = tool("Monitor", {{"command", "\"" + yav + "\" poll alice listen --live"},
                                        {"description", "qvl event"},
                                        {"timeout_ms", 600000}});
  auto bob = start_yav(box, {"poll", "bob"});
  ASSERT_TRUE(bob->wait_err_line(contains("READY:bob"))) << bob->err();
  const std::string ring = "echo 'RING-Q' | \"" + yav + "\" ring bob alice";
  const std::string signoff = "\"" + yav +
                              "\" live signoff alice --message '<live-context>FINAL-COMMUNE"
                              "</live-context>'";
  Json force_stop = rule("command-name>/qvl:force-stop", bash("\"" + yav + "\" stop"));
  force_stop["times"] = 2;
  claude.api().set_rules(Json::array({
      rule("command-name>/qvl:live", bash("\"" + yav + "\" live start alice")),
      rule("LIVE:alice", monitor),
      force_stop,
      rule("RING-NOW", bash(ring)),
      rule("LISTEN-AGAIN", monitor),
      rule("command-name>/qvl:signoff", bash("\"" + yav + "\" whoami")),
      rule("is still its own", bash(signoff)),
  }));
  std::vector<std::string> argv{claude_code_binary().string(),
                                "-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--permission-mode",
                                "default",
                                "--session-id",
                                session};
  Process::Options options;
  options.env = claude.environment({{"CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS", "5000"}});
  options.cwd = box.project();
  options.hold_input = true;
  Process client(argv, options);
  auto say = [&](const std::string& text) {
    client.write_input(
        Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n");
  };
  auto seen = [&](const std::string& text) {
    return wait_until([&] { return claude.api().calls_containing(text) > 0; }, kClientWait);
  };

  say("/qvl:live alice");
  ASSERT_TRUE(wait_until([&] { return listener_pid(box, "alice") != 0; }, kClientWait))
      << client.err() << client.out();
  say("/qvl:force-stop");
  ASSERT_TRUE(seen("STOPPED:alice")) << client.out();
  ASSERT_TRUE(wait_until([&] { return listener_pid(box, "alice") == 0; }, kClientWait));

  say("RING-NOW");
  ASSERT_TRUE(bob->wait_out_line(contains("RING-Q"), kClientWait)) << client.out();
  ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, "RING-ANSWER").exit_code, 0);
  ASSERT_TRUE(seen("RING-ANSWER")) << client.out();

  say("LISTEN-AGAIN");
  ASSERT_TRUE(wait_until([&] { return listener_pid(box, "alice") != 0; }, kClientWait))
      << client.out();
  say("/qvl:force-stop");
  ASSERT_TRUE(wait_until([&] { return listener_pid(box, "alice") == 0; }, kClientWait));

  say("/qvl:signoff");
  ASSERT_TRUE(
      seen("SIGNED_OFF:alice (alice-psyche takes its final turn, final commune filed; "
           "its listener had stopped already)"))
      << client.out();
  // The pair ends as ever: its Psyche's final turn, then the wrapper's own end.
  const fs::path wrapper_log = box.home() / "logs_latest/psyche-wrapper-alice.log";
  EXPECT_TRUE(wait_until(
      [&] { return read_file(wrapper_log).find("[PSYCHE] final (exit=0)") != std::string::npos; },
      kClientWait))
      << read_file(wrapper_log);
  client.close_input();
  EXPECT_EQ(client.wait_exit(kClientWait), 0) << client.err();

  for (const std::string& result : tool_results(claude.api())) {
    EXPECT_EQ(result.find("requires approval"), std::string::npos) << result;
  }
  EXPECT_EQ(claude.api().calls_containing("This command requires approval"), 0);
  EXPECT_NE(
      read_file(box.home() / "psyches/tracked/agents/alice/live_context.md").find("FINAL-COMMUNE"),
      std::string::npos);
}

TEST_F(LiveClient, AForceStoppedAgentRingsListensAgainAndSignsOffWithoutAPrompt) {
  force_stopped_agent_rings_listens_again_and_signs_off(box_, *claude_);
}

TEST(LiveClientUnderABlank, AForceStoppedAgentRingsListensAgainAndSignsOffWithoutAPrompt) {
  YAV_REQUIRE_CLAUDE_CODE();
  Sandbox box;
  ClaudeCode claude(box, box.root() / "John Smith" / ".claude");
  ASSERT_TRUE(claude.install_plugin());
  force_stopped_agent_rings_listens_again_and_signs_off(box, claude);
}

// Each slash command runs its yav call in default permission mode (its own grant), both
// as /<name> and as /qvl:<name>.
void every_slash_command_runs_in_default_permission_mode(const Sandbox& box, ClaudeCode& claude) {
  ASSERT_EQ(run_yav(box, {"setup", "bob"}).exit_code, 0);
  struct Case {
    std::string skill;
    std::string prompt;
    std::string command;  // what the model runs
    std::string answer;   // what yav answers
  };
  // The executable quoted, as the commands teach it.
  const std::string yav = "\"" + (claude.plugin_root() / "yav").string() + "\"";
  const std::vector<Case> cases{
      // Claude Code 2.1.328 has a /list-agents of its own, which wins over the skill's.
      {"list-agents", "/qvl:list-agents", yav + " list --all", "bob"},
      {"send", "/qvl:send bob hi", "printf '%s\\n' 'hi there' | " + yav + " send bob", "SPOOLED:bob"},
      {"send", "/send bob hi", yav + " send bob <<'EOF'\nsecond\nEOF", "SPOOLED:bob"},
      {"psyche-sync-setup", "/psyche-sync-setup disable", yav + " psyche-sync-setup --disable", "sync"},
      {"live", "/live", yav + " live pick-spec", "\"kind\""},
      {"commune", "/commune", "printf '%s\\n' '<live-context>x</live-context>' | " + yav +
                       " live commune bob",
       "bob-psyche"},
      {"signoff", "/signoff", yav + " live signoff bob 0", "SIGNED_OFF:bob"},
      {"force-stop", "/force-stop bob", yav + " stop bob", "STOPPED:bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    claude.api().set_rules(
        Json::array({first_rule("command-name>/qvl:" + c.skill, bash(c.command))}));
    std::vector<std::string> args{"-p", "--output-format", "json", c.prompt};
    RunResult r = claude.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto results = tool_results(claude.api());
    ASSERT_FALSE(results.empty()) << r.out;
    EXPECT_EQ(results.back().find("requires approval"), std::string::npos) << results.back();
    EXPECT_NE(results.back().find(c.answer), std::string::npos) << results.back();
  }
}

TEST_F(LiveClient, EverySlashCommandRunsInDefaultPermissionMode) {
  every_slash_command_runs_in_default_permission_mode(box_, *claude_);
}

// Claude Code's folder in a home whose path holds a blank (C:\Users\John Smith): the grants
// still match the executable as the commands teach it.
TEST(LiveClientUnderABlank, EverySlashCommandRunsInDefaultPermissionMode) {
  YAV_REQUIRE_CLAUDE_CODE();
  Sandbox box;
  ClaudeCode claude(box, box.root() / "John Smith" / ".claude");
  ASSERT_TRUE(claude.install_plugin());
  every_slash_command_runs_in_default_permission_mode(box, claude);
}

}  // namespace
}  // namespace yav::e2e
