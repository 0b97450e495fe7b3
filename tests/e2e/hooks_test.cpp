// The hook entry points as Claude Code starts them: JSON (or anything else) on standard
// input, status 0 always, and nothing on standard output but what Claude Code is to read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char* const kHooks[] = {"plugin-session-start", "session-resume", "hook-check",
                              "hook-prompt",          "hook-idle",      "hook-subagent-start",
                              "hook-subagent-stop",   "hook-stop"};

// The ready perch "alice" of session "s-1", its listener busy: the hooks hand out what waits
// in its spool. Returns its folder.
fs::path plant_perch(const Sandbox& box) {
  const fs::path perch = box.yavery() / "alice";
  fs::create_directories(perch);
  std::ofstream(perch / "info.json") << R"({"yav_id":"alice","started":"s","mode":"m",)"
                                        R"("pid":"BUSY","session_id":"s-1","state":"listener"})";
  std::ofstream(perch / "ready").flush();
  return perch;
}

std::vector<std::pair<std::string, std::string>> hostile_inputs() {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  std::string huge =
      R"({"session_id":"s-1","tool_input":{"content":")" + std::string(20 << 20, 'x') + "\"}}";
  // Ten million empty objects: small as text, far larger than the memory a hook gets once
  // built as a document.
  std::string containers = R"({"session_id":"s-1","tool_input":[{})";
  for (int i = 1; i < 10'000'000; ++i) containers += ",{}";
  containers += "]}";
  return {
      {"empty", ""},
      {"not json", "not json"},
      {"array", "[1,2,3]"},
      {"truncated", R"({"session_id":"s-1",)"},
      {"trailing text", R"({"session_id":"s-1"} tail)"},
      {"repeated keys", R"({"session_id":"s-1","session_id":"s-2","source":"clear","source":1})"},
      {"wrong types", R"({"session_id":7,"source":["startup"],"agent_type":{},"agent_id":null})"},
      {"hostile id", R"({"session_id":"$(touch pwned)\n\"`x`","agent_id":"../../etc"})"},
      {"invalid utf-8", std::string("{\"session_id\":\"\xff\xfe\"}")},
      {"deep nesting", deep},
      {"huge", huge},
      {"many containers", containers},
  };
}

// `yav <hook>` with `input`, in `kib` KiB of address space, waited for generously: a huge
// input on a busy machine takes a while to pass through every step.
RunResult run_hook(const Sandbox& box, const std::string& hook, const std::string& input,
                   const std::map<std::string, std::optional<std::string>>& env,
                   int kib = 512 * 1024) {
  Process::Options options = sandbox_options(box);
  options.env = box.environment(env);
  options.input = input;
  Process p(
      {"/bin/sh", "-c", fmt::format("ulimit -v {}; exec \"$0\" \"$1\"", kib), yav_binary(), hook},
      options);
  RunResult r;
  r.exit_code = p.wait_exit(std::chrono::minutes(3));
  r.out = p.out();
  r.err = p.err();
  return r;
}

TEST(Hooks, EveryHookEndsWithStatusZeroWhateverItsInput) {
  Sandbox box;
  // A perch with a waiting message, so the message hooks have something to hand out.
  plant_perch(box);
  for (const auto& [name, input] : hostile_inputs()) {
    for (const char* hook : kHooks) {
      ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, "waiting").exit_code, 0);
      RunResult r =
          run_hook(box, hook, input, {{"CLAUDE_ENV_FILE", (box.root() / "env.sh").string()}});
      EXPECT_EQ(r.exit_code, 0) << hook << " / " << name << "\n" << r.err;
      if (!r.out.empty() && std::string(hook) != "session-resume") {
        // One JSON object and a line feed: the only form Claude Code reads as context.
        ASSERT_TRUE(r.out.ends_with("}\n")) << hook << " / " << name << "\n" << r.out;
        const Json out = Json::parse(r.out, nullptr, false);
        ASSERT_TRUE(out.is_object()) << hook << " / " << name << "\n" << r.out;
        EXPECT_TRUE(out["hookSpecificOutput"]["additionalContext"].is_string());
      }
    }
  }
  EXPECT_FALSE(fs::exists(box.project() / "pwned"));
  // The environment file only ever got the program's own lines.
  std::ifstream env(box.root() / "env.sh");
  for (std::string line; std::getline(env, line);) {
    EXPECT_TRUE(line.starts_with("export YAV=\"") || line.starts_with("export LIVE=\"") ||
                line == "export YAV_SESSION_ID=\"s-1\"")
        << line;
  }
}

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

TEST(Hooks, AnExecutablePathWithShellSyntaxIsExportedSafely) {
  Sandbox box;
  const fs::path dir = box.root() / "a$(touch pwned)`touch pwned2`\"b\\c";
  fs::create_directories(dir);
  fs::copy_file(yav_binary(), dir / "yav");
  fs::permissions(dir / "yav", fs::perms::owner_all);
  const fs::path env_file = box.root() / "env.sh";
  Process p({(dir / "yav").string(), "plugin-session-start"},
            {.env = box.environment({{"CLAUDE_ENV_FILE", env_file.string()}}),
             .cwd = box.project(),
             .input = R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"});
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  Process sh(
      {"/bin/sh", "-c", ". \"$1\" && printf '%s|%s|%s' \"$YAV\" \"$LIVE\" \"$YAV_SESSION_ID\"",
       "sh", env_file.string()},
      {.env = box.environment(), .cwd = box.project(), .input = std::nullopt});
  ASSERT_EQ(sh.wait_exit(), 0);
  EXPECT_EQ(sh.out(), (dir / "yav").string() + "|" + (dir / "yav").string() +
                          " live|0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_FALSE(fs::exists(box.project() / "pwned"));
  EXPECT_FALSE(fs::exists(box.project() / "pwned2"));
}

TEST(Hooks, TheSettingsMirrorChangesOnlyTheEntriesItOwns) {
  Sandbox box;
  const fs::path settings = box.claude_dir() / "settings.json";
  const std::string user =
      R"({"big":12345678901234567890123,"e":1E2,"k":1,"k":2,"env":{"TOKEN":"t"}})";
  std::ofstream(settings) << user << "\n";
  RunResult r = run_yav(box, {"plugin-session-start"}, R"({"session_id":"s-1"})",
                        {{"CLAUDE_ENV_FILE", (box.root() / "env.sh").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string yav = Json(yav_binary()).dump();
  const std::string live = Json(yav_binary() + " live").dump();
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

TEST(Hooks, PlantedFilesNeitherHoldASessionNorLeadItOutside) {
  Sandbox box;
  // The program installed as a plugin version, beside a newer "version" whose program and
  // hooks file are named pipes, and an environment file that is a named pipe too.
  const fs::path plugin = box.root() / "plugins/cache/mevrok/qvl";
  fs::create_directories(plugin / "1.11.22");
  fs::create_directories(plugin / "1.11.23/hooks");
  const fs::path exe = plugin / "1.11.22/yav";
  fs::copy_file(yav_binary(), exe);
  fs::permissions(exe, fs::perms::owner_all);
  ASSERT_EQ(::mkfifo((plugin / "1.11.23/yav").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((plugin / "1.11.23/hooks/hooks.json").c_str(), 0644), 0);
  const fs::path env_file = box.root() / "env.sh";
  ASSERT_EQ(::mkfifo(env_file.c_str(), 0644), 0);
  Process::Options options = sandbox_options(box);
  options.env = box.environment({{"CLAUDE_ENV_FILE", env_file.string()}});
  options.input = R"({"session_id":"s-1","source":"startup"})";
  Process start({exe.string(), "plugin-session-start"}, options);
  EXPECT_EQ(start.wait_exit(), 0) << start.err();
  EXPECT_TRUE(fs::is_fifo(env_file));
  EXPECT_TRUE(fs::is_regular_file(exe));

  // A sub-agent's perch found through a `nested` folder that is a link is not stopped:
  // stopping deletes its markers and inbox wherever the link points.
  const fs::path perch = plant_perch(box);
  const fs::path outside = box.root() / "outside";
  fs::create_directories(outside / "alice-w1/inbox");
  std::ofstream(outside / "alice-w1/info.json")
      << R"({"yav_id":"alice-w1","started":"s","mode":"working","pid":0,"session_id":"s-1",)"
         R"("state":"working","parent_id":"alice","agent_id":"ag-1"})";
  for (const char* name : {"ready", ".has-messages", "inbox/1.msg"}) {
    std::ofstream(outside / "alice-w1" / name) << "precious";
  }
  fs::create_directory_symlink(outside, perch / "nested");
  EXPECT_EQ(
      run_yav(box, {"hook-subagent-stop"}, R"({"session_id":"s-1","agent_id":"ag-1"})").exit_code,
      0);
  for (const char* name : {"ready", ".has-messages", "inbox/1.msg"}) {
    EXPECT_EQ(read_file(outside / "alice-w1" / name), "precious") << name;
  }
}

TEST(Hooks, HookCheckReadsOnlyWhatOneBlockCanTakeOfALargeSpool) {
  Sandbox box;
  const fs::path perch = plant_perch(box);
  // 180 MiB of waiting messages, more than the hook's 128 MiB of address space.
  const std::string body(15 << 20, 'a');
  for (int i = 0; i < 12; ++i) ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, body).exit_code, 0);
  RunResult r = run_hook(box, "hook-check", R"({"session_id":"s-1"})", {}, 128 * 1024);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("<yav_messages>"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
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

namespace yav::e2e {
namespace {

// The Claude Code process a `yav` started by this test takes as its own: the first ancestor
// named "claude…", else this test process (its immediate parent).
std::uint32_t claude_pid_for_children() {
  pid_t pid = ::getpid();
  for (int step = 0; step < 10 && pid > 1; ++step) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    for (char& c : comm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (comm.rfind("claude", 0) == 0) return static_cast<std::uint32_t>(pid);
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) break;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    rest >> state >> pid;
  }
  return static_cast<std::uint32_t>(::getpid());
}

TEST(Hooks, AClearReorientsTheLiveSelfThenAsksItsPsycheForAnEchoCommune) {
  Sandbox box;
  const std::string prior = "11111111-2222-3333-4444-555555555555";
  const std::string fresh = "66666666-7777-8888-9999-000000000000";
  const fs::path self = box.yavery() / "zed";
  fs::create_directories(self);
  std::ofstream(self / "info.json")
      << R"({"yav_id":"zed","started":"s","mode":"m","pid":"BUSY","session_id":")" << prior
      << R"(","state":"live","parent_pid":)" << claude_pid_for_children() << "}";
  std::ofstream(self / "ready").flush();

  RunResult r = run_yav(box, {"plugin-session-start"},
                        R"({"session_id":")" + fresh + R"(","source":"clear"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  const std::string context = out["hookSpecificOutput"]["additionalContext"];
  EXPECT_EQ(out["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_EQ(context.find("<quorvanel-reorientation id=\"zed\" live=\"true\">\n"), 0u);
  EXPECT_EQ(context.find("qvl-live-auto-pick"), std::string::npos);
  EXPECT_EQ(Json::parse(read_file(self / "info.json"))["session_id"], fresh);
  // The Psyche (not listening) finds the request in its spool.
  RunResult poll = run_yav(box, {"poll", "zed-psyche", "--once", "--timeout", "100"});
  EXPECT_NE(poll.out.find("FIRE_ECHO_COMMUNE_NOW prior_session=" + prior +
                          " forward_to_self=true source=clear"),
            std::string::npos)
      << poll.out << poll.err;
}

}  // namespace
}  // namespace yav::e2e
