// The echo commune over a transcript the real Claude Code CLI wrote, summarised by a real
// `claude -p --model haiku … --output-format json` run against the mock model API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/support/claude_client.h"
#include "e2e/support/harness.h"
#include "e2e/support/spool_rows.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(EchoCommuneRealClaude, RealTranscriptExcerptedAfterItsCursorAndSummarised) {
  YAV_REQUIRE_CLAUDE_CODE();
  Sandbox box;
  ClaudeCode claude(box);
  claude.api().set_rules(nlohmann::json::parse(R"([
      {"body_contains": "You are the echo commune", "reply": [{"text": "REAL HAIKU BRIEF"}]},
      {"last_user_contains": "FIRST TASK", "reply": [{"text": "done with the first task"}]},
      {"last_user_contains": "SECOND TASK", "reply": [{"text": "done with the second task"}]}])"));
  const std::string session = random_uuid();
  ASSERT_EQ(claude.prompt("FIRST TASK please", {"--session-id", session}).exit_code, 0);

  // A Self of that session, in the project directory; its cursor just after the first turn.
  fs::path transcript;
  for (const auto& dir : fs::directory_iterator(box.claude_dir() / "projects")) {
    if (fs::exists(dir.path() / (session + ".jsonl"))) transcript = dir.path() / (session + ".jsonl");
  }
  ASSERT_FALSE(transcript.empty());
  fs::create_directories(box.yavery() / "alpha");
  std::ofstream(box.yavery() / "alpha" / "info.json")
      << R"({"yav_id":"alpha","started":"s","mode":"listen","pid":1,"session_id":")" << session
      << R"(","state":"live","cwd":")" << box.project().string() << R"("})";
  std::ofstream(box.yavery() / "alpha" / ".last-commune-epoch") << ::time(nullptr) + 1;
  // Lines stamped in the cursor's own second would be old: the second turn comes after it.
  ASSERT_TRUE(wait_until([&] { return ::time(nullptr) > std::stoll(read_file(box.yavery() / "alpha" / ".last-commune-epoch")); }));
  ASSERT_EQ(claude.prompt("SECOND TASK please", {"--resume", session}).exit_code, 0);
  // Lines of the second still running are left for the next run: let it end.
  const auto written = ::time(nullptr);
  ASSERT_TRUE(wait_until([&] { return ::time(nullptr) > written; }));

  // The real `claude` first on the path of the summariser.
  fs::create_directories(box.root() / "fakes");
  fs::create_symlink(claude_code_binary(), box.root() / "fakes" / "claude");
  Process::Options options;
  options.env = claude.environment();
  options.cwd = box.project();
  Process run({yav_binary(), "_echo-commune", session, "alpha", "alpha-psyche"}, options);
  ASSERT_EQ(run.wait_exit(kClientWait), 0) << run.err();

  const auto rows = spool_rows(box.yavery() / "alpha" / "nested" / "alpha-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].body, HasSubstr(">REAL HAIKU BRIEF</EVENT>"));
  // The summariser ran on haiku and saw the second task only.
  int summaries = 0;
  for (const auto& call : claude.api().message_calls()) {
    const std::string body = call.dump();
    if (body.find("You are the echo commune") == std::string::npos) continue;
    ++summaries;
    EXPECT_THAT(call["model"].get<std::string>(), HasSubstr("haiku"));
    EXPECT_THAT(body, HasSubstr("SECOND TASK"));
    EXPECT_THAT(body, ::testing::Not(HasSubstr("FIRST TASK")));
  }
  EXPECT_EQ(summaries, 1);
  EXPECT_GT(std::stoll(read_file(box.yavery() / "alpha" / ".last-commune-epoch")), 0);
}

}  // namespace
}  // namespace yav::e2e
