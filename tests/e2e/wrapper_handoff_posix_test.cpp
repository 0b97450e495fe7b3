// An installed-plugins manifest that names a program that never answers `--version`: a
// Psyche's wrapper and inner polls (one per turn), and the Spine, ask that program hardly more
// often than one listener would, hold nothing back for it, and name it once in their log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/pid_probe_posix.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;

// When each start of the stand-in that `asker` (a process tree) asked for was logged
// (milliseconds of the wall clock).
std::vector<long long> starts_in(const fs::path& log, const std::string& asker) {
  std::vector<long long> at;
  for (const auto& line : complete_lines(read_file(log))) {
    std::string by;
    long long ms = 0;
    std::istringstream(line) >> by >> ms;
    if (by == asker) at.push_back(ms);
  }
  return at;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
    ++n;
  }
  return n;
}

TEST(WrapperHandoff, AProgramThatNeverAnswersCostsAPsycheNothingPerTurn) {
  Sandbox box;
  const fs::path starts = box.root() / "stand-in-starts";
  const fs::path program = install_newer(
      box, fmt::format("#!/bin/sh\necho \"$ASKER $(date +%s%3N)\" >> '{}'\nexec sleep 100000\n",
                       starts.string()));
  const fs::path perch = box.yavery() / "alice" / "nested" / "alice-psyche";
  fs::create_directories(perch);
  std::ofstream(perch / "ready").flush();
  std::ofstream(box.root() / "rules.json") << R"([
    {"match":"first question","reply":"[[REPLY]]answer one[[/REPLY]]"},
    {"match":"second question","reply":"[[REPLY]]answer two[[/REPLY]]"},
    {"match":"third question","reply":"[[REPLY]]answer three[[/REPLY]]"}])";
  // An answer limit and pauses short enough that the stand-in is asked several times.
  constexpr long long kRecheckMs = 250;
  const std::map<std::string, std::optional<std::string>> env = {
      {"FAKE_CLAUDE_LOG", (box.root() / "claude-calls.jsonl").string()},
      {"FAKE_CLAUDE_RULES", (box.root() / "rules.json").string()},
      {"YAV_WRAPPER_ORPHAN_CADENCE_SECS", "1"},
      {"YAV_WRAPPER_GRACE_MS", "100"},
      {"YAV_WRAPPER_TURN_LIMIT_SECS", "60"},
      {"YAV_HANDOFF_RECHECK_MS", std::to_string(kRecheckMs)},
      {"YAV_VERSION_ANSWER_LIMIT_MS", "1000"}};
  auto asked_by = [&](const std::string& asker) {
    auto with = env;
    with["ASKER"] = asker;
    return with;
  };
  auto self = start_yav(box, {"poll", "alice", "listen", "--live"}, asked_by("self"));
  ASSERT_TRUE(self->wait_err_line(contains("READY:alice"))) << self->err();
  auto bob = start_yav(box, {"poll", "bob", "listen"});
  ASSERT_TRUE(bob->wait_err_line(contains("READY:bob"))) << bob->err();
  auto wrapper = start_yav(box, {"_psyche-wrapper", "alice", "0", "0", "alice-psyche-0-00-00", "0"},
                           asked_by("wrapper"));
  const fs::path log_file = box.home() / "logs_latest" / "psyche-wrapper-alice.log";
  const std::string naming = "WARNING: no hand-off to " + program.string();
  // Named once it was found silent.
  ASSERT_TRUE(
      wait_until([&] { return read_file(log_file).find(naming) != std::string::npos; }, 5 * kWait))
      << read_file(log_file);

  // Each message sent right after the turn that answered the one before.
  for (const std::string n : {"one", "two", "three"}) {
    const std::string question = n == "one" ? "first" : n == "two" ? "second" : "third";
    auto sent = run_yav(box, {"send", "alice-psyche", "bob"}, question + " question");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(bob->wait_out_line(contains("answer " + n))) << read_file(log_file);
  }

  const std::string log = read_file(log_file);
  EXPECT_EQ(occurrences(log, naming), 1u) << log;
  // However many inner polls ran, the stand-in was started hardly more often than one watch
  // asks it: after the i-th silence a pause of four recheck periods, four times longer each
  // time. A question an inner poll gave up as it ended is no silence, and the wrapper may ask
  // again at once; so the pause comes at least before every other start.
  // The Self's own listener asks on its own; the wrapper's inner polls run in its tree.
  const auto seen = starts_in(starts, "wrapper");
  ASSERT_GE(seen.size(), 1u);
  EXPECT_GE(occurrences(log, "poll iteration"), 4u);
  if (seen.size() > 1) {
    EXPECT_GE(seen[1] - seen[0], kRecheckMs << 2);
  }
  for (std::size_t i = 2; i < seen.size(); ++i) {
    EXPECT_GE(seen[i] - seen[i - 2], kRecheckMs << (2 * (i / 2))) << i;
  }
  fs::remove(box.yavery() / "alice" / "ready");
  EXPECT_EQ(wrapper->wait_exit(), 0) << read_file(log_file);
}

// The Spine asks the program off its loop: after each silence it waits a pause that grows.
TEST(SpineHandoff, ASilentProgramIsAskedAfterAPauseThatGrows) {
  Sandbox box;
  const fs::path starts = box.root() / "stand-in-starts";
  const fs::path program = install_newer(
      box, fmt::format("#!/bin/sh\necho \"$ASKER $(date +%s%3N)\" >> '{}'\nexec sleep 100000\n",
                       starts.string()));
  constexpr long long kRecheckMs = 100;
  auto spine = start_yav(box, {"_spine-wrapper", "test-spine", "test-touch"},
                         {{"ASKER", "spine"},
                          {"YAV_HANDOFF_RECHECK_MS", std::to_string(kRecheckMs)},
                          {"YAV_VERSION_ANSWER_LIMIT_MS", "500"}});
  const fs::path log_file = box.home() / "logs_latest" / "test-spine.log";
  ASSERT_TRUE(wait_until([&] { return starts_in(starts, "spine").size() >= 3; }, 5 * kWait))
      << read_file(log_file);
  const auto seen = starts_in(starts, "spine");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i] - seen[i - 1], kRecheckMs << (2 * i)) << i;
  }
  const std::string naming = "WARNING: no hand-off to " + program.string();
  ASSERT_TRUE(wait_until([&] { return occurrences(read_file(log_file), naming) > 0; }, 5 * kWait))
      << read_file(log_file);
  spine->terminate();
  EXPECT_EQ(spine->wait_exit(), 0);
  EXPECT_EQ(occurrences(read_file(log_file), naming), 1u) << read_file(log_file);
}

// A Spine stopped while its question to a silent program is open ends in order with its Touch,
// and the program it asked is ended too.
TEST(SpineHandoff, AStopWhileTheQuestionIsOpenEndsThePair) {
  Sandbox box;
  const fs::path asked = box.root() / "asked-pid";
  install_newer(box, fmt::format("#!/bin/sh\necho $$ > '{}.new'\nmv '{}.new' '{}'\n"
                                 "exec sleep 100000\n",
                                 asked.string(), asked.string(), asked.string()));
  auto spine = start_yav(box, {"_spine-wrapper", "test-spine", "test-touch"},
                         {{"YAV_VERSION_ANSWER_LIMIT_MS", "600000"}});
  ASSERT_TRUE(wait_until([&] { return fs::exists(asked); }));
  const int program = std::atoi(read_file(asked).c_str());
  ASSERT_TRUE(wait_until([&] { return alive(pid_in(box.yavery() / "test-touch" / "info.json")); }));
  const int touch = pid_in(box.yavery() / "test-touch" / "info.json");

  ASSERT_EQ(run_yav(box, {"live", "stop", "test-spine"}).exit_code, 0);
  EXPECT_EQ(spine->wait_exit(), 0);
  EXPECT_TRUE(wait_until([&] { return !alive(touch) && !alive(program); }));
  EXPECT_NE(read_file(box.home() / "logs_latest" / "test-spine.log").find("Spine test-spine down"),
            std::string::npos);
}

}  // namespace
}  // namespace yav::e2e
