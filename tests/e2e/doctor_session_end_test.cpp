// The SessionEnd hook with the real Claude Code CLI: a session that ends stops and cleans its
// own perches, and a /clear, after which the conversation goes on, leaves them alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/claude_client.h"
#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

void plant(const fs::path& dir, const std::string& session, const std::string& state,
           const Json& pid) {
  fs::create_directories(dir);
  std::ofstream(dir / "info.json") << Json{{"yav_id", dir.filename().string()},
                                           {"started", "2026-12-12 10:00:00 PT"},
                                           {"mode", "m"},
                                           {"pid", pid},
                                           {"session_id", session},
                                           {"state", state}}
                                          .dump();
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
  plant(box_.yavery() / "alice/nested/alice-w1", session, "working", 0);
  // A live Self whose Psyche wrapper still runs is the wrapper's to end, with a final save.
  plant(box_.yavery() / "eve", session, "live", ::getpid());
  std::ofstream(box_.home() / "status/.psyche-wrapper-eve.pid") << ::getpid();
  ASSERT_THAT(run_yav(box_, {"list"}).out, HasSubstr("LIVE:alice"));

  const RunResult r = claude_->prompt("hello", {"--session-id", session});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  EXPECT_THAT(run_yav(box_, {"list"}).out, Not(HasSubstr("alice")));
  EXPECT_NE(alice->wait_exit(), -1) << "alice's listener still runs";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(box_.yavery() / "alice/nested/alice-w1"); }))
      << "the worker perch of the ended session is still there";
  EXPECT_TRUE(fs::exists(box_.yavery() / "alice/info.json"));
  EXPECT_TRUE(fs::exists(box_.yavery() / "eve/ready"));
  const std::string list = run_yav(box_, {"list"}).out;
  EXPECT_THAT(list, HasSubstr("LIVE:bob"));
  EXPECT_THAT(list, HasSubstr("LIVE:eve"));
  EXPECT_EQ(run_yav(box_, {"stop", "bob"}).exit_code, 0);
}

TEST_F(SessionEnd, AClearLeavesTheLiveAgentsPerchesUntouched) {
  const std::string session = random_uuid();
  auto alice = listener("alice", session);
  plant(box_.yavery() / "alice/nested/alice-w1", session, "working", 0);
  // `claude -p "/clear"` ends the old session (reason "clear") and starts a new one: a hook of
  // the new session's start looks at the perches between the two.
  const fs::path log = box_.root() / "between.log";
  const std::string check = "test -e '" + (box_.yavery() / "alice/ready").string() +
                            "' && test -e '" + (box_.yavery() / "alice/nested/alice-w1/ready").string() +
                            "' && kill -0 " + std::to_string(alice->pid()) + " && echo UNTOUCHED >> '" +
                            log.string() + "' || echo TOUCHED >> '" + log.string() + "'";
  const fs::path settings = box_.claude_dir() / "settings.json";
  Json s = Json::parse(read_file(settings));
  s["hooks"]["SessionStart"] =
      Json::array({{{"matcher", "clear"}, {"hooks", Json::array({{{"type", "command"}, {"command", check}}})}}});
  std::ofstream(settings) << s.dump(2);

  const RunResult r = claude_->prompt("/clear", {"--session-id", session});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(log), "UNTOUCHED\n");
  EXPECT_EQ(run_yav(box_, {"stop", "alice"}).exit_code, 0);
}

}  // namespace
}  // namespace yav::e2e
