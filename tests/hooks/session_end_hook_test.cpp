// The SessionEnd hook: which endings clean the session up, and with what id.
#include "hooks/session_end_hook.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace yav::hooks {
namespace {

struct Case {
  const char* input;
  std::optional<std::string> cleaned;  // the session id the clean-up got, if it ran
};

TEST(SessionEndHook, CleansEveryEndingButAClear) {
  const std::vector<Case> cases = {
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
