// The SessionEnd hook: which endings clean the session up, and with what id.
#include "hooks/session_end_hook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/parent_process.h"
#include "base/perch_record.h"
#include "hooks/support/temp_home.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;

struct EndCase {
  const char* input;
  std::optional<std::string> cleaned;  // the session id the clean-up got, if it ran
};

TEST(SessionEndHook, CleansEveryEndingButAClear) {
  test::TempHome home;
  const std::vector<EndCase> cases = {
      {R"({"session_id":"s1","reason":"other"})", "s1"},
      {R"({"session_id":"s2","reason":"prompt_input_exit"})", "s2"},
      {R"({"session_id":"s3","reason":"logout"})", "s3"},
      {R"({"session_id":"s4"})", "s4"},
      {R"({"session_id":"s5","reason":"clear"})", std::nullopt},
      {R"({"reason":"other"})", std::nullopt},
      {R"({"session_id":"","reason":"other"})", std::nullopt},
      {R"({"session_id":"s6","session_id":"s7"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got;
    bool finished = true;
    // Finding nothing to clean, so no follow-up process is started.
    EXPECT_EQ(run_hook_session_end(c.input,
                                   [&](const std::string& id, bool finish) {
                                     got = id;
                                     finished = finish;
                                     return std::size_t{0};
                                   }),
              0);
    EXPECT_EQ(got, c.cleaned) << c.input;
    if (got) {
      EXPECT_FALSE(finished) << "the hook itself must only soft-stop: " << c.input;
    }
  }
}

// A listener started without `--session-id` (as the Monitor starts it) gives the Self's record
// a fresh id; the session's own Self is still found, through the Claude Code process above,
// and carries the ending session's id by the time the clean-up looks for it.
TEST(SessionEndHook, TheSessionsSelfIsFoundAlsoWhenItsRecordNamesAnotherSession) {
  test::TempHome home;
  const auto claude = base::get_parent_pid();
  ASSERT_TRUE(claude);
  const fs::path self = home.home() / "yavery/alice";
  fs::create_directories(self);
  std::ofstream(self / "info.json")
      << R"({"yav_id":"alice","started":"s","mode":"m","pid":"BUSY","session_id":"1700-42",)"
      << R"("state":"live","parent_pid":)" << *claude << "}";
  std::ofstream(self / "ready").flush();
  std::optional<std::string> seen_in_record;
  run_hook_session_end(R"({"session_id":"sess-9","reason":"prompt_input_exit"})",
                       [&](const std::string&, bool) {
                         seen_in_record = base::read_info_file(self / "info.json")->session_id;
                         return std::size_t{0};
                       });
  EXPECT_EQ(seen_in_record, "sess-9");
}

TEST(SessionEndHook, TheFollowUpFinishesTheCleanUp) {
  std::optional<std::string> got;
  bool finished = false;
  EXPECT_EQ(run_hook_session_end_follow_up("s1",
                                           [&](const std::string& id, bool finish) {
                                             got = id;
                                             finished = finish;
                                             return std::size_t{1};
                                           }),
            0);
  EXPECT_EQ(got, "s1");
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace yav::hooks
