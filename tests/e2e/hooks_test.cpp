// The hook entry points as Claude Code starts them: JSON (or anything else) on standard
// input, status 0 always, and nothing on standard output but what Claude Code is to read.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(Hooks, EveryHookEndsWithStatusZeroWithoutAUsableHome) {
  Sandbox box;
  const fs::path file = box.root() / "a-file";
  std::ofstream(file) << "x";
  using Env = std::map<std::string, std::optional<std::string>>;
  const std::pair<const char*, Env> homes[] = {
      {"no home variable",
       {{"QVL_HOME", std::nullopt},
        {"HOME", std::nullopt},
        {"LOCALAPPDATA", std::nullopt},
        {"USERPROFILE", std::nullopt}}},
      {"home under a file", {{"QVL_HOME", (file / "qvl").string()}}},
  };
  for (const auto& [name, env] : homes) {
    Env with_env_file = env;
    with_env_file["CLAUDE_ENV_FILE"] = (box.root() / "env.sh").string();
    for (const char* hook : kHooks) {
      RunResult r =
          run_yav(box, {hook}, R"({"session_id":"s-1","source":"startup"})", with_env_file);
      EXPECT_EQ(r.exit_code, 0) << hook << " / " << name << "\n" << r.err;
      if (!r.out.empty()) {
        EXPECT_TRUE(Json::parse(r.out, nullptr, false).is_object()) << hook << " / " << name << "\n"
                                                                    << r.out;
      }
    }
  }
}

TEST(Hooks, AScriptedSessionThatOptsOutGetsNeitherPickerNorPerchBlocks) {
  Sandbox box;
  plant_perch(box);
  const std::string startup = R"({"session_id":"s-2","source":"startup"})";
  const std::string block = "<yav-active-perch id=\"alice\" live=\"false\">";
  struct Case {
    const char* command;
    std::optional<std::string> skip;  // YAV_SKIP_RESUME
    bool picker;
    bool perch_block;
  } cases[] = {
      {"plugin-session-start", std::nullopt, true, true},
      {"plugin-session-start", "", false, false},
      {"plugin-session-start", "1", false, false},
      {"session-resume", std::nullopt, false, true},
      {"session-resume", "", false, false},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.command) + " / " + c.skip.value_or("unset");
    RunResult r = run_yav(box, {c.command}, startup, {{"YAV_SKIP_RESUME", c.skip}});
    ASSERT_EQ(r.exit_code, 0) << label << "\n" << r.err;
    std::string context = r.out;
    if (std::string(c.command) == "plugin-session-start" && !r.out.empty()) {
      context = Json::parse(r.out)["hookSpecificOutput"]["additionalContext"];
    }
    EXPECT_EQ(context.find("<qvl-live-auto-pick>") != std::string::npos, c.picker) << label;
    EXPECT_EQ(context.find(block) != std::string::npos, c.perch_block) << label;
  }
}

TEST(Hooks, TheSettingsMirrorChangesOnlyTheEntriesItOwns) {
  Sandbox box;
  const fs::path settings = box.claude_dir() / "settings.json";
  const std::string user =
      R"({"big":12345678901234567890123,"e":1E2,"k":1,"k":2,"env":{"TOKEN":"t"}})";
  write_file(settings, user + "\n");
  RunResult r = run_yav(box, {"plugin-session-start"}, R"({"session_id":"s-1"})",
                        {{"CLAUDE_ENV_FILE", (box.root() / "env.sh").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The program as the settings name it: with forward slashes, which every shell Claude
  // Code runs a command in reads alike (a Windows path's backslashes included).
  std::string program = yav_binary();
  std::replace(program.begin(), program.end(), '\\', '/');
  const std::string yav = Json(program).dump();
  const std::string live = Json(program + " live").dump();
  EXPECT_EQ(read_file(settings),
            user.substr(0, user.size() - 2) + R"(,"YAV":)" + yav + R"(,"LIVE":)" + live + "}}\n")
      << r.err;
}

TEST(Hooks, OnlyABuildMadeForTestsPosesAsAnotherVersion) {
  Sandbox box;
  const std::string stop = R"({"session_id":"s-1"})";
  ASSERT_EQ(run_yav(box, {"hook-stop"}, stop).out, "");  // the first run records the version
  const std::string recorded = read_file(box.home() / "last-seen-version.json");
  ASSERT_FALSE(recorded.empty());
  RunResult posed = run_yav(box, {"hook-stop"}, stop, {{"QVL_OVERRIDE_PKG_VERSION", "9.9.9"}});
  EXPECT_EQ(posed.exit_code, 0);
#ifdef YAV_TEST_OVERRIDES
  EXPECT_NE(posed.out.find(R"("decision":"block")"), std::string::npos) << posed.out;
  EXPECT_NE(read_file(box.home() / "last-seen-version.json").find("9.9.9"), std::string::npos);
#else
  // A release build never reads it: nothing shown, the real version still the last seen.
  EXPECT_EQ(posed.out, "");
  EXPECT_EQ(read_file(box.home() / "last-seen-version.json"), recorded);
#endif
}

// Inside a session yav itself started, a Psyche's turn or the echo commune's summariser, no
// hook does anything: the summariser runs with narrow tools over an untrusted transcript, and
// an allowance of the gate there would widen them; nor does it get blocks, exports or the
// messages that wait for the user's session.
TEST(Hooks, InsideTheSessionsYavStartsNoHookDoesAnything) {
  Sandbox box;
  const fs::path perch = plant_perch(box);
  ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, "WAITING-1").exit_code, 0);
  const fs::path env_file = box.root() / "session.env";
  const std::string input =
      R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Bash",)"
      R"("tool_input":{"command":"echo 'x' | $YAV send bob-psyche"},"reason":"other"})";
  std::vector<std::string> hooks(std::begin(kHooks), std::end(kHooks));
  hooks.push_back("hook-session-end");
  for (const char* started_by : {"YAV_PSYCHE_WRAPPER", "YAV_ECHO_COMMUNE"}) {
    for (const std::string& hook : hooks) {
      write_file(env_file, "");
      const RunResult r =
          run_yav(box, {hook}, input, {{started_by, "1"}, {"CLAUDE_ENV_FILE", env_file.string()}});
      EXPECT_EQ(r.exit_code, 0) << started_by << " " << hook;
      EXPECT_EQ(r.out, "") << started_by << " " << hook;
      EXPECT_EQ(read_file(env_file), "") << started_by << " " << hook;
    }
  }
  EXPECT_TRUE(fs::exists(perch / "ready"));
  // In the user's own session the same call is allowed and gets the waiting message.
  const RunResult r = run_yav(box, {"hook-check"}, input);
  EXPECT_NE(r.out.find(R"("permissionDecision":"allow")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WAITING-1"), std::string::npos) << r.out;
}

// `stop` leaves a perch its session's by its record: the gate lets that session start its
// listener again and speak as it, and `whoami` says so, though neither the hooks nor
// `whoami` take it for a perch the session has (its messages wait for its listener).
TEST(Hooks, AStoppedPerchStaysItsSessionsForTheGateAndWhoami) {
  Sandbox box;
  const fs::path perch = plant_perch(box);
  write_file(perch / "info.json",
             R"({"yav_id":"alice","started":"s","mode":"m","pid":"BUSY","session_id":"s-1",)"
             R"("state":"live"})");
  ASSERT_EQ(run_yav(box, {"stop"}, "", {{"YAV_SESSION_ID", "s-1"}}).out, "STOPPED:alice\n");
  ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, "WAITING-1").exit_code, 0);
  auto check = [&](const std::string& session, const std::string& tool,
                   const std::string& command) {
    return run_yav(box, {"hook-check"},
                   Json{{"session_id", session},
                        {"hook_event_name", "PreToolUse"},
                        {"tool_name", tool},
                        {"tool_input", {{"command", command}, {"description", "d"}}}}
                       .dump());
  };
  const std::string allow = R"("permissionDecision":"allow")";
  for (const auto& [tool, command] : std::vector<std::pair<std::string, std::string>>{
           {"Monitor", "\"$YAV\" poll alice listen --live"},
           {"Bash", "echo 'are you there?' | \"$YAV\" ring bob alice"}}) {
    SCOPED_TRACE(command);
    const RunResult own = check("s-1", tool, command);
    EXPECT_NE(own.out.find(allow), std::string::npos) << own.out;
    EXPECT_EQ(own.out.find("WAITING-1"), std::string::npos) << own.out;
    EXPECT_EQ(check("s-2", tool, command).out, "");
  }
  // No Psyche runs beside this planted agent: whoami names the start that brings one.
  const RunResult whoami = run_yav(box, {"whoami"}, "", {{"YAV_SESSION_ID", "s-1"}});
  EXPECT_EQ(whoami.exit_code, 1);
  EXPECT_EQ(whoami.out, "");
  EXPECT_EQ(whoami.err,
            "NO_PERCH:no active perch belongs to this session; alice stopped in it and is still "
            "its own, but its Psyche has ended: /live alice brings the pair back (and /signoff "
            "after that ends it with a final commune)\n");
  EXPECT_EQ(run_yav(box, {"whoami"}, "", {{"YAV_SESSION_ID", "s-2"}}).err,
            "NO_PERCH:no active perch belongs to this session\n");
}

TEST(Hooks, HookCheckLeavesTheSpoolUnopenedWithoutAMarker) {
  Sandbox box;
  const fs::path perch = plant_perch(box);
  ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, "first").exit_code, 0);
  fs::remove(perch / ".has-messages");
  // Without the marker the waiting row stays where it is (the spool is never opened) ...
  RunResult quiet = run_yav(box, {"hook-check"}, R"({"session_id":"s-1"})");
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  // ... and a deferred message, which a running listener leaves behind, still gets through.
  ASSERT_EQ(run_yav(box, {"send", "--deferred", "alice", "bob"}, "second").exit_code, 0);
  fs::remove(perch / ".has-messages");
  RunResult r = run_yav(box, {"hook-check"}, R"({"session_id":"s-1"})");
  const std::string context =
      Json::parse(r.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_NE(context.find(">first</yav_message>"), std::string::npos);
  EXPECT_NE(context.find(">second</yav_message>"), std::string::npos);
  EXPECT_EQ(run_yav(box, {"hook-check"}, R"({"session_id":"s-1"})").out, "");
}

}  // namespace
}  // namespace yav::e2e

namespace yav::e2e {
namespace {

TEST(Hooks, IdleNotificationArmsTheEchoCommuneOfTheSessionsLiveSelf) {
  Sandbox box;
  const fs::path self = box.yavery() / "alpha";
  fs::create_directories(self / "nested/alpha-psyche");
  std::ofstream(self / "info.json") << R"({"yav_id":"alpha","started":"s","mode":"m",)"
                                       R"("pid":"BUSY","session_id":"s-1","state":"live"})";
  std::ofstream(self / "ready").flush();
  std::ofstream(self / "nested/alpha-psyche/ready").flush();
  const std::string idle =
      R"({"session_id":"s-1","hook_event_name":"Notification","notification_type":"idle_prompt",)"
      R"("message":"Claude is waiting for your input"})";
  RunResult other = run_yav(box, {"hook-idle"}, R"({"session_id":"s-2"})");
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_FALSE(fs::exists(self / "nested/alpha-psyche/.more-done"));
  RunResult r = run_yav(box, {"hook-idle"}, idle);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(self / "nested/alpha-psyche/.more-done"));
  EXPECT_FALSE(fs::exists(box.yavery() / "alpha-psyche"));
}

}  // namespace
}  // namespace yav::e2e
