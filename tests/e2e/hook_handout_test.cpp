// The message hooks beside the listener, with real processes at once: every waiting message
// reaches the agent once, through the listener or through a hook, and a hook whose output
// goes nowhere takes nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"
#include "platform/utf8_path.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kHookInput = R"({"session_id":"s-1"})";

// Adds one to `seen[body]` for every message "m-<n>" in `text` that `pattern` finds.
void count_messages(const std::string& text, const std::regex& pattern,
                    std::map<std::string, int>& seen) {
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    ++seen[(*it)[1].str()];
  }
}

// `yav hook-check` of session s-1, waited for generously: on a busy machine a hook that
// meets a large spool and three others at its lock takes a while, and one given up on and
// ended would hand out nothing at all.
RunResult hook_check(const Sandbox& box) {
  Process::Options options = sandbox_options(box);
  options.input = kHookInput;
  Process hook({yav_binary(), "hook-check"}, options);
  RunResult r;
  r.exit_code = hook.wait_exit(std::chrono::minutes(2));
  r.out = hook.out();
  r.err = hook.err();
  return r;
}

// What one round of hooks beside a listener draining a backlog left.
struct Round {
  std::map<std::string, int> seen;  // how often each message was handed to the agent
  std::size_t by_listener = 0;
  std::size_t hook_blocks = 0;
  bool drained = false;
};

// Fills the spool with `count` messages from `first` on, then runs hooks of tool calls back
// to back from several threads (Claude Code runs the hooks of parallel tool calls at once)
// beside a listener that starts and drains the backlog. Each hook finds the marker set, as a
// sender's message would leave it.
Round hooks_beside_listener(const Sandbox& box, int first, int count) {
  const fs::path perch = box.yavery() / "alice";
  Round round;
  fill_spool(box, perch, count, [first](int i) { return fmt::format("m-{}", first + i); });
  std::mutex mutex;
  std::vector<std::string> hook_outputs;
  auto hand_out = [&] {
    std::ofstream(perch / ".has-messages").flush();
    RunResult r = hook_check(box);
    std::lock_guard lock(mutex);
    if (!r.out.empty()) hook_outputs.push_back(hook_context(r.out));
  };
  // Both sides take part whoever is faster: the hooks hand out blocks before the listener
  // starts, and beside it until a third of the backlog is left, which only the listener
  // then hands out (a hook hands out one block, far less than a third of it).
  std::vector<std::thread> hooks;
  for (int t = 0; t < 4; ++t) hooks.emplace_back(hand_out);
  for (auto& t : hooks) t.join();
  hooks.clear();
  auto listener = start_yav(box, {"poll", "alice", "--session-id", "s-1"});
  for (int t = 0; t < 4; ++t) {
    hooks.emplace_back([&] {
      while (waiting_rows(perch) >= count / 3) hand_out();
    });
  }
  // Done when nothing waits any more; the listener's output is read meanwhile.
  round.drained = wait_until(
      [&] {
        listener->wait_out_line([](const std::string&) { return false; }, 20ms);
        return waiting_rows(perch) == 0;
      },
      std::chrono::minutes(3));
  for (auto& t : hooks) t.join();
  // Stopped as the user stops it; the perch is made ready again for the next round.
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  listener->wait_exit();
  std::ofstream(perch / "ready").flush();
  count_messages(listener->out(), std::regex(R"(>(m-\d+)</EVENT>)"), round.seen);
  round.by_listener = round.seen.size();
  round.hook_blocks = hook_outputs.size();
  for (const auto& context : hook_outputs) {
    count_messages(context, std::regex(R"(>(m-\d+)</yav_message>)"), round.seen);
  }
  return round;
}

TEST(HookHandout, HooksBesideTheListenerHandEachWaitingMessageOutOnce) {
  Sandbox box;
  constexpr int kMessages = 3000;
  // The perch of session s-1, so that its hooks hand messages out before any listener ran.
  const fs::path perch = plant_perch(box);
  for (int r = 0; r < 4; ++r) {
    const Round round = hooks_beside_listener(box, r * kMessages, kMessages);
    ASSERT_TRUE(round.drained) << "round " << r;
    int doubled = 0;
    for (const auto& [body, n] : round.seen) doubled += n - 1;
    EXPECT_EQ(round.seen.size(), static_cast<std::size_t>(kMessages)) << "round " << r;
    ASSERT_EQ(doubled, 0) << "round " << r << ": " << round.by_listener << " by the listener, "
                          << round.hook_blocks << " hook blocks";
    // Both handed messages out, or the round showed nothing.
    EXPECT_GT(round.by_listener, 0u) << "round " << r;
    EXPECT_GT(round.hook_blocks, 0u) << "round " << r;
  }
}

// A hook that empties the spool clears its markers. Senders run beside the hooks meanwhile
// (no listener: every message waits in the spool, some deferred), and whenever both sides
// are done, a waiting message has its marker, so the next hook hands it out: every message
// reaches the agent once.
TEST(HookHandout, ASenderRacingAHandoutThatEmptiesTheSpoolIsNeverLeftUnmarked) {
  Sandbox box;
  const fs::path perch = plant_perch(box);
  const std::regex pattern(R"(>(m-\d+)</yav_message>)");
  std::map<std::string, int> seen;
  std::mutex mutex;
  auto hand_out = [&] {
    RunResult r = hook_check(box);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::lock_guard lock(mutex);
    count_messages(hook_context(r.out), pattern, seen);
  };
  constexpr int kRounds = 12;
  constexpr int kPerRound = 6;
  for (int round = 0; round < kRounds; ++round) {
    // Two hooks, as for parallel tool calls: one may find the other holding the spool.
    std::atomic<bool> sending{true};
    std::vector<std::thread> hooks;
    for (int t = 0; t < 2; ++t) {
      hooks.emplace_back([&] {
        while (sending) hand_out();
      });
    }
    for (int i = 0; i < kPerRound; ++i) {
      const int n = round * kPerRound + i;
      std::vector<std::string> args = {"send", "alice", "bob"};
      if (n % 3 == 0) args.insert(args.begin() + 1, "--deferred");
      EXPECT_EQ(run_yav(box, args, fmt::format("m-{}", n)).exit_code, 0);
    }
    sending = false;
    for (auto& t : hooks) t.join();
    hand_out();
    // The hook after the last send found a marker (a sender's, or one a racing hook set
    // again) and handed everything out; a row left unmarked would still wait here.
    EXPECT_EQ(waiting_rows(perch), 0) << "round " << round;
    EXPECT_FALSE(fs::exists(perch / ".has-messages")) << "round " << round;
    EXPECT_FALSE(fs::exists(perch / ".has-deferred")) << "round " << round;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRounds * kPerRound));
  for (const auto& [body, n] : seen) EXPECT_EQ(n, 1) << body;
}

TEST(HookHandout, EveryPartOfAnOverlongNoticeKeepsItsPriority) {
  Sandbox box;
  const fs::path perch = plant_perch(box);
  const std::string notice = "[WORKING_PERCH_NOTICE] " + std::string(25000, 'n');
  ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, notice).exit_code, 0);
  int parts = 0;
  for (std::string context;
       !(context = hook_context(run_yav(box, {"hook-check"}, kHookInput).out)).empty(); ++parts) {
    ASSERT_LT(parts, 10);
    EXPECT_NE(context.find("priority=\"info\""), std::string::npos) << "part " << parts;
    EXPECT_EQ(context.find("priority=\"high\""), std::string::npos) << "part " << parts;
    EXPECT_EQ(context.find("HIGHEST PRIORITY"), std::string::npos) << "part " << parts;
  }
  EXPECT_GE(parts, 3);
}

// A live Self's listener ends itself before the Monitor's deadline and says so in its last
// line, with the exact call that re-arms it. Until the model re-arms it, messages wait in the
// spool and reach the model through the hooks of its next tool call or prompt.
TEST(HookHandout, WhileALiveListenerIsNotReArmedTheHooksHandMessagesOut) {
  Sandbox box;
  auto alice = start_yav(box, {"poll", "alice", "listen", "--live", "--session-id", "s-1"},
                         {{"YAV_LIVE_LISTEN_LIMIT_MS", "1500"}});
  ASSERT_TRUE(alice->wait_err_line(contains("READY:alice"))) << alice->err();
  ASSERT_EQ(alice->wait_exit(), 0) << alice->err();
  const auto lines = alice->out_lines();
  ASSERT_EQ(lines.size(), 1u) << alice->out();
  // The command is given in the form the model's shell takes: forward slashes.
  std::string program = yav_binary();
  std::replace(program.begin(), program.end(), '\\', '/');
  EXPECT_NE(lines[0].find("call the Monitor tool with command \"" + program +
                          " poll alice listen --live\", description \"qvl event\" and "
                          "timeout_ms 600000"),
            std::string::npos)
      << lines[0];

  EXPECT_EQ(run_yav(box, {"send", "alice", "bob"}, "IN-THE-GAP-1").out,
            "SPOOLED:alice (no listener reached; the message waits in its spool)\n");
  const std::string tool_call =
      R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{}})";
  std::string context = hook_context(run_yav(box, {"hook-check"}, tool_call).out);
  EXPECT_NE(context.find("IN-THE-GAP-1"), std::string::npos) << context;
  EXPECT_EQ(run_yav(box, {"send", "alice", "bob"}, "IN-THE-GAP-2").exit_code, 0);
  context = hook_context(
      run_yav(box, {"hook-prompt"}, R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit"})")
          .out);
  EXPECT_NE(context.find("IN-THE-GAP-2"), std::string::npos) << context;
  EXPECT_EQ(waiting_rows(box.yavery() / "alice"), 0);
}

}  // namespace
}  // namespace yav::e2e
