// The hook entry points where they need POSIX: a memory limit set with ulimit, a shell that
// reads the exported environment file, named pipes and links, and the process table under
// /proc.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/sanitized_build.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The inputs every hook is given, by name; the large ones are built only for their own case.
const char* const kHostileInputs[] = {"empty",        "not json",      "array",
                                      "truncated",    "trailing text", "repeated keys",
                                      "wrong types",  "hostile id",    "invalid utf-8",
                                      "deep nesting", "huge",          "many containers"};

std::string hostile_input(std::string_view name) {
  if (name == "empty") return "";
  if (name == "not json") return "not json";
  if (name == "array") return "[1,2,3]";
  if (name == "truncated") return R"({"session_id":"s-1",)";
  if (name == "trailing text") return R"({"session_id":"s-1"} tail)";
  if (name == "repeated keys") {
    return R"({"session_id":"s-1","session_id":"s-2","source":"clear","source":1})";
  }
  if (name == "wrong types") {
    return R"({"session_id":7,"source":["startup"],"agent_type":{},"agent_id":null})";
  }
  if (name == "hostile id")
    return R"({"session_id":"$(touch pwned)\n\"`x`","agent_id":"../../etc"})";
  if (name == "invalid utf-8") return std::string("{\"session_id\":\"\xff\xfe\"}");
  if (name == "deep nesting") return std::string(100000, '[');
  if (name == "huge") {
    return R"({"session_id":"s-1","tool_input":{"content":")" + std::string(20 << 20, 'x') + "\"}}";
  }
  // Ten million empty objects: small as text, far larger than the memory a hook gets once
  // built as a document.
  std::string containers = R"({"session_id":"s-1","tool_input":[{})";
  for (int i = 1; i < 10'000'000; ++i) containers += ",{}";
  return containers + "]}";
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

// One case per input, each through every hook: the large inputs take a while on a busy
// machine, and each case stays far inside the time a test is given.
class EveryHookEndsWithStatusZero : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryHookEndsWithStatusZero, WhateverItsInput) {
  YAV_SKIP_WHERE_THE_ADDRESS_SPACE_CANNOT_BE_LIMITED();
  Sandbox box;
  // A perch with a waiting message, so the message hooks have something to hand out.
  plant_perch(box);
  const std::string name = GetParam();
  const std::string input = hostile_input(name);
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
  EXPECT_FALSE(fs::exists(box.project() / "pwned"));
  // The environment file only ever got the program's own lines.
  std::ifstream env(box.root() / "env.sh");
  for (std::string line; std::getline(env, line);) {
    EXPECT_TRUE(line.starts_with("export YAV=\"") || line.starts_with("export LIVE=\"") ||
                line == "export YAV_SESSION_ID=\"s-1\"")
        << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Hooks, EveryHookEndsWithStatusZero, ::testing::ValuesIn(kHostileInputs),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char c : std::string_view(info.param)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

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
  YAV_SKIP_WHERE_THE_ADDRESS_SPACE_CANNOT_BE_LIMITED();
  Sandbox box;
  const fs::path perch = plant_perch(box);
  // 180 MiB of waiting messages, more than the hook's 128 MiB of address space.
  const std::string body(15 << 20, 'a');
  fill_spool(box, perch, 12, [&](int) { return body; });
  RunResult r = run_hook(box, "hook-check", R"({"session_id":"s-1"})", {}, 128 * 1024);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("<yav_messages>"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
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
