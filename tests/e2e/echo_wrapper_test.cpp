// The echo commune as the running Psyche wrapper drives it: the idle sentinel's cadence run
// and the forced run of FIRE_ECHO_COMMUNE_NOW, with the fake `claude`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/spool_rows.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<nlohmann::json> calls(const fs::path& log) {
  std::vector<nlohmann::json> out;
  // A fake `claude` may be appending its line right now: only whole lines are calls.
  for (const auto& line : complete_lines(read_file(log))) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

int count_calls(const fs::path& log, const std::string& in_stdin) {
  int n = 0;
  for (const auto& c : calls(log)) {
    if (c["stdin"].get<std::string>().find(in_stdin) != std::string::npos) ++n;
  }
  return n;
}

std::string user_line(const std::string& ts, const std::string& text) {
  return R"({"type":"user","timestamp":")" + ts + R"(","message":{"content":")" + text + "\"}}\n";
}

TEST(EchoWrapper, IdleSentinelAndClearEachRunOneEchoCommune) {
  Sandbox box;
  const std::string session = "0b7c6a52-1111-2222-3333-444455556666";
  const std::string prior = "9f0e1d2c-aaaa-bbbb-cccc-ddddeeeeffff";
  const fs::path log = box.root() / "claude.log";
  const fs::path rules = box.root() / "rules.json";
  write_file(rules,
             R"([{"match":"You are the echo commune","reply":"BRIEF FROM HAIKU","format":"json"},
                   {"reply":"ok","format":"json"}])");
  write_file(box.claude_dir() / "projects" / "-p" / (session + ".jsonl"),
             user_line("2024-04-20T08:00:05Z", "CURRENT SESSION WORK"));
  write_file(box.claude_dir() / "projects" / "-p" / (prior + ".jsonl"),
             user_line("2024-04-20T09:00:05Z", "WORK BEFORE THE CLEAR"));

  // A live Self whose Claude Code process is this test, and its ready Psyche perch.
  const fs::path self = box.yavery() / "alpha";
  write_file(self / "info.json",
             R"({"yav_id":"alpha","started":"s","mode":"listen","pid":"BUSY","session_id":")" +
                 session + R"(","state":"live","parent_pid":)" + std::to_string(getpid()) + "}");
  write_file(self / "ready", "");
  const fs::path psyche = self / "nested" / "alpha-psyche";
  write_file(
      psyche / "info.json",
      R"({"yav_id":"alpha-psyche","started":"s","mode":"listen","pid":"BUSY","session_id":"p","state":"psyche","parent_id":"alpha"})");
  write_file(psyche / "ready", "");

  const std::map<std::string, std::optional<std::string>> env{
      {"FAKE_CLAUDE_LOG", log.string()},
      {"FAKE_CLAUDE_RULES", rules.string()},
      {"YAV_ECHO_COMMUNE_WINDOW_SECS", "1"}};
  auto wrapper = start_yav(box, {"_psyche-wrapper", "alpha", "0", "1", "alpha-psyche-1", "0"}, env);
  write_file(box.home() / "status" / ".psyche-wrapper-alpha.pid", std::to_string(wrapper->pid()));
  ASSERT_TRUE(wait_until([&] { return !calls(log).empty(); }, 60s)) << wrapper->err();

  // The Self goes idle: the hook leaves the sentinel; once it is older than the window, the
  // next pass (woken by a message) fires the cadence run.
  auto idle = run_yav(box, {"hook-idle"}, R"({"session_id":")" + session + R"("})", env);
  EXPECT_EQ(idle.exit_code, 0);
  const fs::path sentinel = psyche / ".more-done";
  ASSERT_TRUE(fs::exists(sentinel));
  struct stat st {};
  ASSERT_EQ(::stat(sentinel.c_str(), &st), 0);
  ASSERT_TRUE(wait_until([&] { return ::time(nullptr) > st.st_mtime + 1; }, 10s));
  EXPECT_EQ(run_yav(box, {"send", "alpha-psyche", "alpha"}, "wake up").exit_code, 0);

  ASSERT_TRUE(wait_until([&] { return count_calls(log, "BRIEF FROM HAIKU") >= 1; }, 60s))
      << read_file(log);
  EXPECT_FALSE(fs::exists(sentinel));
  int summaries = 0;
  for (const auto& c : calls(log)) {
    if (c["stdin"].get<std::string>().find("You are the echo commune") == std::string::npos)
      continue;
    ++summaries;
    EXPECT_EQ(c["env"]["YAV_ECHO_COMMUNE"], "1");
    EXPECT_THAT(c["stdin"].get<std::string>(), HasSubstr("CURRENT SESSION WORK"));
  }
  EXPECT_EQ(summaries, 1);

  // The Self is cleared: the control message runs a forced echo commune over the prior
  // session, with the brief forwarded to the Self, and no Psyche turn sees the message.
  const int turns_before = static_cast<int>(calls(log).size());
  EXPECT_EQ(
      run_yav(box, {"send", "alpha-psyche", "alpha"},
              "FIRE_ECHO_COMMUNE_NOW prior_session=" + prior + " forward_to_self=true source=clear")
          .exit_code,
      0);
  ASSERT_TRUE(wait_until([&] { return count_calls(log, "WORK BEFORE THE CLEAR") >= 1; }, 60s))
      << read_file(log);
  ASSERT_TRUE(wait_until([&] { return count_calls(log, "BRIEF FROM HAIKU") >= 2; }, 60s));
  EXPECT_EQ(count_calls(log, "FIRE_ECHO_COMMUNE_NOW"), 0);
  EXPECT_EQ(count_calls(log, "WORK BEFORE THE CLEAR"), 1);
  EXPECT_GE(static_cast<int>(calls(log).size()), turns_before + 2);
  // The Self has no listener: its copy of the brief waits in its spool, once.
  ASSERT_TRUE(wait_until([&] { return !spool_rows(self).empty(); }));
  const auto to_self = spool_rows(self);
  ASSERT_EQ(to_self.size(), 1u);
  EXPECT_EQ(to_self[0].from, "alpha-psyche");
  EXPECT_THAT(to_self[0].body, HasSubstr(R"(type="echo_commune")"));
  EXPECT_THAT(to_self[0].body, HasSubstr("BRIEF FROM HAIKU"));

  auto stop = run_yav(box, {"live", "stop", "alpha"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_THAT(stop.out, HasSubstr("STOPPED:alpha-psyche wrapper"));
  EXPECT_FALSE(fs::exists(box.home() / "status" / ".psyche-wrapper-alpha.pid"));
}

}  // namespace
}  // namespace yav::e2e
