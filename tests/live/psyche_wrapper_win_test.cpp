// The Psyche wrapper as it runs on Windows: the built yav.exe `_psyche-wrapper` (or `live
// start`, with the Spine and Touch) with its inner `yav poll`, the fake claude.exe first on
// PATH answering by the test's rules, and this test playing the Self (its perch names this
// process). Under wine no sender reaches a listener
// (wine names no owner of a TCP connection, so every sender is refused), so each message
// travels through the spool, which is what these tests read. No git runs here: the history
// store's calls fail and the wrapper serves on without them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/support/scratch.h"
#include "live/support/stand_in.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/spool.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using yav::testing::spit;

// The whole file; the empty text when it cannot be read.
std::string slurp(const fs::path& path) {
  return yav::testing::slurp(path).value_or("");
}

// Polls `done` until it holds or a generous limit passes.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class WindowsWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    set("QVL_HOME", platform::utf8_of(home()));
    set("HOME", platform::utf8_of(root_));
    set("USERPROFILE", platform::utf8_of(root_));
    set("CLAUDE_CONFIG_DIR", platform::utf8_of(root_ / ".claude"));
    set("PATH", platform::utf8_of(fs::absolute(platform::path_from_utf8(YAV_FAKES_DIR "/win"))) +
                    ";" + platform::get_env("PATH").value_or(""));
    set("FAKE_CLAUDE_LOG", platform::utf8_of(root_ / "claude-calls.jsonl"));
    set("FAKE_CLAUDE_RULES", platform::utf8_of(root_ / "rules.json"));
    set("FAKE_CLAUDE_STORE", platform::utf8_of(root_ / "sessions"));
    set("YAV_WRAPPER_ORPHAN_CADENCE_SECS", "1");
    set("YAV_WRAPPER_GRACE_MS", "100");
    set("YAV_WRAPPER_TURN_LIMIT_SECS", "60");
    set("YAV_TOUCH_INTERVAL_MS", "500");
    spit(root_ / "rules.json", "[]");
    perch(home() / "yavery" / "alice", "alice", "live");
    perch(home() / "yavery" / "bob", "bob", "listen");
    fs::create_directories(psyche_perch());
    spit(psyche_perch() / "ready", "");
  }
  void TearDown() override {
    // The wrapper ends at its next pass once its Self is gone; whatever is left is ended.
    std::error_code ec;
    fs::remove(home() / "yavery" / "alice" / "ready", ec);
    // Whatever still runs of the pair and its supervisors is ended.
    for (std::uint32_t pid : {wrapper_pid(), pid_in(home() / "yavery" / "main-spine"),
                              pid_in(home() / "yavery" / "main-touch")}) {
      if (pid != 0 && pid != platform::current_pid()) platform::terminate_process(pid);
    }
  }

  void set(const std::string& name, const std::string& value) { env_.set(name, value); }
  // A ready perch whose record names this process, as a Self's Claude Code would.
  void perch(const fs::path& dir, const std::string& id, const std::string& state) {
    const auto me = platform::current_pid();
    fs::create_directories(dir);
    nlohmann::json info{{"yav_id", id},         {"started", "x"},
                        {"mode", "listen"},     {"pid", me},
                        {"session_id", "sess"}, {"state", state},
                        {"parent_pid", me},     {"cwd", platform::utf8_of(root_)}};
    spit(dir / "info.json", info.dump());
    spit(dir / "ready", "");
  }

  fs::path home() const { return root_ / "home"; }
  fs::path psyche_perch() const { return home() / "yavery" / "alice" / "nested" / "alice-psyche"; }
  fs::path log_file() const { return home() / "logs_latest" / "psyche-wrapper-alice.log"; }
  fs::path pid_file() const { return home() / "status" / ".psyche-wrapper-alice.pid"; }
  std::string log() const { return slurp(log_file()); }

  std::uint32_t wrapper_pid() const {
    const std::string text = slurp(pid_file());
    return text.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(text));
  }

  // The pid a perch's record names; 0 when none.
  static std::uint32_t pid_in(const fs::path& perch) {
    auto info = nlohmann::json::parse(slurp(perch / "info.json"), nullptr, false);
    return info.is_object() && info["pid"].is_number_unsigned() ? info["pid"].get<std::uint32_t>()
                                                                : 0;
  }

  std::uint32_t start_wrapper() {
    platform::ChildSpec spec;
    spec.argv = {YAV_BINARY, "_psyche-wrapper", "alice", "0", "0", "alice-psyche-0-00-00", "0"};
    auto pid = platform::spawn_detached(spec);
    EXPECT_TRUE(pid) << pid.error().message;
    EXPECT_TRUE(wait_until([&] {
      return log().find("poll iteration 1 starting") != std::string::npos;
    })) << log();
    return pid.value_or(0);
  }

  platform::ChildResult yav(std::vector<std::string> args, const std::string& input = "") {
    platform::ChildSpec spec;
    spec.argv = {YAV_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = input;
    spec.timeout = 120s;
    auto result = platform::run_captured(spec);
    EXPECT_TRUE(result) << result.error().message;
    return result.value_or(platform::ChildResult{});
  }

  // Whether the spool of `who` holds a message from `from` with `text` in its body.
  bool spooled(const fs::path& who, const std::string& from, const std::string& text) const {
    auto rows = transport::peek_all(who);
    if (!rows) return false;
    for (const auto& row : *rows) {
      if (row.from_id == from && row.body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<nlohmann::json> claude_calls() const {
    std::vector<nlohmann::json> calls;
    std::istringstream lines(slurp(root_ / "claude-calls.jsonl"));
    // A fake `claude` may be appending its line right now: a line cut short is no call yet.
    for (std::string line; std::getline(lines, line);) {
      auto call = nlohmann::json::parse(line, nullptr, false);
      if (call.is_object()) calls.push_back(std::move(call));
    }
    return calls;
  }

  yav::testing::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
  yav::testing::EnvGuard env_;
};

// A message to the Psyche is answered in a turn that resumes the session the wrapper began;
// the REPLY reaches the sender and the NOTIFY the Self.
TEST_F(WindowsWrapper, AnswersAMessageInAResumedTurnAndDeliversTheReply) {
  spit(
      root_ / "rules.json",
      R"([{"match":"hello psyche","reply":"thinking...\n[[REPLY]]hi bob[[/REPLY]]\n[[NOTIFY]]bob said hello[[/NOTIFY]]"}])");
  const std::uint32_t pid = start_wrapper();
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(wrapper_pid(), pid);

  auto sent = yav({"send", "alice-psyche", "bob"}, "hello psyche");
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  EXPECT_TRUE(wait_until([&] {
    return spooled(home() / "yavery" / "bob", "alice-psyche", "hi bob");
  })) << log();
  EXPECT_TRUE(wait_until([&] {
    return spooled(home() / "yavery" / "alice", "alice-psyche", "bob said hello");
  })) << log();

  const auto calls = claude_calls();
  ASSERT_GE(calls.size(), 2u) << slurp(root_ / "claude-calls.jsonl");
  EXPECT_EQ(calls[0]["argv"][1], "--session-id");
  EXPECT_EQ(calls[1]["argv"][1], "--resume");
  EXPECT_EQ(calls[1]["argv"][2], calls[0]["argv"][2]);
  EXPECT_NE(calls[1]["stdin"].get<std::string>().find("hello psyche"), std::string::npos);
  EXPECT_EQ(calls[1]["env"]["YAV_PSYCHE_WRAPPER"], "1");

  // `live stop` knows the wrapper for its own by its process block, and ends it.
  auto stop = yav({"live", "stop", "alice"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_TRUE(testing::wait_until_ended(pid));
  EXPECT_FALSE(fs::exists(pid_file()));
}

// `live start` begins the pair and the Spine and Touch; a wrapper ended from outside is seen
// dead by the Touch and started again by the Spine; the Self's sign-off ends the pair, and
// `live stop` the Spine and Touch.
TEST_F(WindowsWrapper, StartReviveSignoffAndStop) {
  auto start = yav({"live", "start", "alice"});
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  EXPECT_NE(start.out.find("LIVE:alice"), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("SPINE_STARTED:main-spine"), std::string::npos) << start.out;
  const std::uint32_t first = wrapper_pid();
  ASSERT_TRUE(platform::is_process_alive(first));
  const std::uint32_t spine = pid_in(home() / "yavery" / "main-spine");
  EXPECT_TRUE(platform::is_process_alive(spine));
  ASSERT_TRUE(wait_until([&] {
    return platform::is_process_alive(pid_in(home() / "yavery" / "main-touch"));
  })) << slurp(home() / "logs_latest" / "main-touch.log");
  const std::uint32_t touch = pid_in(home() / "yavery" / "main-touch");

  ASSERT_TRUE(platform::terminate_process(first));
  // A revive that could not start its process (wine, on a loaded machine, now and then fails
  // a start) is tried again when the Touch reports the dead wrapper again, five minutes on:
  // the wait covers that second try.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::uint32_t now = wrapper_pid();
        return now != first && platform::is_process_alive(now);
      },
      400s))
      << slurp(home() / "logs_latest" / "main-spine.log")
      << slurp(home() / "logs_latest" / "main-touch.log");
  EXPECT_TRUE(wait_until([&] {
    return slurp(home() / "logs_latest" / "main-spine.log").find("alice-psyche: wrapper revived") !=
           std::string::npos;
  })) << slurp(home() / "logs_latest" / "main-spine.log");
  EXPECT_TRUE(wait_until([&] {
    return spooled(home() / "yavery" / "alice", "main-spine", "PSYCHE_REVIVED: alice-psyche");
  }));
  const std::uint32_t revived = wrapper_pid();
  ASSERT_TRUE(wait_until([&] {
    return log().find("poll iteration 1 starting") != std::string::npos;
  })) << log();

  auto signoff = yav({"live", "signoff", "alice", "last words"});
  EXPECT_EQ(signoff.exit_code, 0) << signoff.out << signoff.err;
  EXPECT_TRUE(testing::wait_until_ended(revived)) << log();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(pid_file()); })) << log();
  // Its final turn heard the sign-off.
  bool heard = false;
  for (const auto& call : claude_calls()) {
    heard = heard || call["stdin"].get<std::string>().find("init_signoff") != std::string::npos;
  }
  EXPECT_TRUE(heard) << slurp(root_ / "claude-calls.jsonl");

  auto stop = yav({"live", "stop", "main-spine"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_TRUE(testing::wait_until_ended(spine));
  EXPECT_TRUE(testing::wait_until_ended(touch));
}

}  // namespace
}  // namespace yav::live
