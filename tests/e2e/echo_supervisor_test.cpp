// The echo commune, the Spine supervisor and the live agent commands, with the real `yav`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/pid_probe_posix.h"
#include "e2e/support/spool_rows.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Boots the Spine and Touch pair, checks that a second boot under another name answers with the
// running pair and makes no other-spine perch, and checks that stopping the Spine ends both
// processes.
TEST(Spine, OnePairPerMachineAndStopEndsIt) {
  Sandbox box;
  auto first = run_yav(box, {"live", "boot-spine", "main"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("SPINE_STARTED:main-spine"));
  const fs::path spine = box.yavery() / "main-spine";
  const fs::path touch = box.yavery() / "main-touch";
  // The Touch may not be ready when boot-spine returns, so wait until its ready file exists and
  // the pid in its info.json is alive before reading either state.
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(touch / "ready") && alive(pid_in(touch / "info.json")); }));
  EXPECT_EQ(nlohmann::json::parse(read_file(spine / "info.json"))["state"], "spine");
  EXPECT_EQ(nlohmann::json::parse(read_file(touch / "info.json"))["state"], "touch");
  // Both pids are taken now because the stop below is checked against these processes, not against
  // the perch files.
  const int spine_pid = pid_in(spine / "info.json");
  const int touch_pid = pid_in(touch / "info.json");

  auto second = run_yav(box, {"live", "boot-spine", "other"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_THAT(second.out, HasSubstr("SPINE_RUNNING:main-spine"));
  EXPECT_FALSE(fs::exists(box.yavery() / "other-spine"));

  auto stop = run_yav(box, {"live", "stop", "main-spine"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_THAT(stop.out, HasSubstr("STOPPED:main-spine"));
  // The processes may still be exiting when the stop command returns, so the test polls until
  // neither pid is alive.
  EXPECT_TRUE(wait_until([&] { return !alive(spine_pid) && !alive(touch_pid); }));
  EXPECT_FALSE(fs::exists(spine / "ready"));
}

// A wrapper that dies without signing off (SIGKILL leaves its pid file behind) is noticed
// by the Touch and revived by the Spine that `live start` started, with no step by the user
// and at the Touch's own pace; the Self keeps its own Claude Code process and is told.
TEST(Spine, RevivesAWrapperKilledWithSigkill) {
  Sandbox box;
  write_file(box.root() / "rules.json", "[]");
  const std::map<std::string, std::optional<std::string>> env{
      {"FAKE_CLAUDE_LOG", (box.root() / "claude.log").string()},
      {"FAKE_CLAUDE_RULES", (box.root() / "rules.json").string()}};
  const fs::path pid_file = box.home() / "status" / ".psyche-wrapper-alice.pid";
  const fs::path self = box.yavery() / "alice";
  // Reads the wrapper pid from its pid file; a missing or empty file gives 0, and so does text
  // that atoi cannot read as a number.
  auto wrapper_pid = [&] {
    auto text = read_file(pid_file);
    return text.empty() ? 0 : std::atoi(text.c_str());
  };
  // Parsing with exceptions turned off means a half-written or missing info.json yields 0 instead
  // of throwing inside a wait.
  auto owner = [&] {
    auto json = nlohmann::json::parse(read_file(self / "info.json"), nullptr, false);
    return json.is_object() && json["parent_pid"].is_number() ? json["parent_pid"].get<int>() : 0;
  };

  // The test plays the Self's Claude Code process: `live start` runs as its child.
  auto start = start_yav(box, {"live", "start", "alice"}, env);
  ASSERT_EQ(start->wait_exit(60s), 0) << start->err();
  EXPECT_THAT(start->out(), HasSubstr("LIVE:alice"));
  EXPECT_THAT(start->out(), HasSubstr("SPINE_STARTED:main-spine"));
  const int first = wrapper_pid();
  ASSERT_TRUE(alive(first));
  // The Self's recorded parent is this test process, because live start ran as its child.
  ASSERT_EQ(owner(), getpid());
  ASSERT_TRUE(wait_until([&] { return alive(pid_in(box.yavery() / "main-touch" / "info.json")); }));

  // SIGKILL gives the wrapper no chance to remove its pid file, so the file keeps the dead pid;
  // the wait below passes only once a different, living pid replaces it.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The 120-second limit leaves room for the Touch to notice the death at its own pace and for the
  // Spine to revive the wrapper; on timeout both logs are printed to show where it stalled.
  ASSERT_TRUE(wait_until(
      [&] {
        const int now = wrapper_pid();
        return now != first && alive(now);
      },
      120s))
      << read_file(box.home() / "logs_latest" / "main-spine.log")
      << read_file(box.home() / "logs_latest" / "main-touch.log");
  EXPECT_THAT(read_file(box.home() / "logs_latest" / "main-touch.log"),
              HasSubstr("PSYCHE_DEAD: alice-psyche"));
  // The Spine logs once its `live revive` has returned, and tells the Self.
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(box.home() / "logs_latest" / "main-spine.log")
                   .find("alice-psyche: wrapper revived") != std::string::npos;
      },
      120s));
  // Reviving the wrapper must not change which process owns the Self.
  EXPECT_EQ(owner(), getpid());
  EXPECT_TRUE(wait_until([&] {
    // Other rows may sit in the Self's spool, so any single row from main-spine carrying the
    // revive notice is enough.
    for (const auto& row : spool_rows(self)) {
      if (row.from == "main-spine" &&
          row.body.find("PSYCHE_REVIVED: alice-psyche") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));

  // Once stopped, the pair is gone and nothing revives it.
  const int revived = wrapper_pid();
  // Stopping alice must end the revived wrapper; once the Spine is stopped as well, nothing is
  // left to start it again, and the pid file must be gone.
  EXPECT_EQ(run_yav(box, {"live", "stop", "alice"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return !alive(revived); }, 60s));
  EXPECT_EQ(run_yav(box, {"live", "stop", "main-spine"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST(LiveCommands, AnswersOfTheSmallCommands) {
  Sandbox box;
  // gsd-setup is refused with exit code 1 and an explanation on stderr.
  auto gsd = run_yav(box, {"gsd-setup"});
  EXPECT_EQ(gsd.exit_code, 1);
  EXPECT_THAT(gsd.err, HasSubstr("does not set up the GSD workflow"));

  auto pulse = run_yav(box, {"live", "pulse-wait", "0"});
  EXPECT_EQ(pulse.exit_code, 0);
  EXPECT_EQ(pulse.out, "PULSE_TRIGGER\n");

  auto none = run_yav(box, {"live", "list-psyches"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_THAT(none.err, HasSubstr("no psyche processes"));

  // A Psyche whose wrapper is gone: listed as dead, and its session state can be cleared.
  const fs::path nested = box.yavery() / "alpha" / "nested" / "alpha-psyche";
  // Leaves a Psyche's state files and a pid file for a wrapper that is not running; clear-psyche
  // must remove all three, and a second clear finds nothing.
  write_file(nested / "wrapper-state.json",
             R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":0})");
  write_file(nested / ".more-done", "");
  write_file(box.home() / "status" / ".psyche-wrapper-alpha.pid", "999999999");
  auto listed = run_yav(box, {"live", "list-psyches"});
  EXPECT_THAT(listed.out, HasSubstr("PSYCHE:alpha-psyche wrapper=999999999 (dead) perch=offline"));
  auto cleared = run_yav(box, {"live", "clear-psyche", "alpha"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_THAT(cleared.out, HasSubstr("CLEARED:alpha-psyche (removed"));
  EXPECT_FALSE(fs::exists(nested / "wrapper-state.json"));
  EXPECT_FALSE(fs::exists(nested / ".more-done"));
  EXPECT_FALSE(fs::exists(box.home() / "status" / ".psyche-wrapper-alpha.pid"));
  EXPECT_THAT(run_yav(box, {"live", "clear-psyche", "alpha"}).out, HasSubstr("nothing to clear"));

  // An unknown name and a missing name both fail with exit code 1, and reboot of an agent that is
  // not live answers NOT_LIVE on stderr.
  auto unknown = run_yav(box, {"live", "stop", "nobody"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("NO_AGENT:nobody"));
  EXPECT_EQ(run_yav(box, {"live", "stop"}).exit_code, 1);
  EXPECT_THAT(run_yav(box, {"reboot", "nobody"}).err, HasSubstr("NOT_LIVE:nobody"));
}

// `_echo-commune` with a stand-in `claude` that answers one brief.
TEST(EchoCommune, BriefReachesThePsycheAndWithForwardingTheSelfOnce) {
  Sandbox box;
  // A shell script on the fakes path that reads and discards its stdin and prints one JSON result
  // object, so every summary it gives is THE BRIEF.
  write_file(
      box.root() / "fakes" / "claude",
      "#!/bin/sh\ncat > /dev/null\nprintf '%s' '{\"type\":\"result\",\"result\":\"THE BRIEF\"}'\n");
  fs::permissions(box.root() / "fakes" / "claude", fs::perms::owner_all, fs::perm_options::add);
  const std::string session = "0b7c6a52-1111-2222-3333-444455556666";
  write_file(
      box.claude_dir() / "projects" / "-x" / (session + ".jsonl"),
      R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":"did things"}})"
      "\n");
  // The Self's info.json ties the alpha perch to the transcript's session id, which is how the run
  // below finds the lines to summarise.
  write_file(box.yavery() / "alpha" / "info.json",
             R"({"yav_id":"alpha","started":"s","mode":"listen","pid":1,"session_id":")" + session +
                 R"(","state":"live"})");

  // With --forward-to-self the same event goes to the Self's spool too, with the Psyche as sender,
  // as the checks below require.
  auto run = run_yav(
      box, {"_echo-commune", "--force", "--forward-to-self", session, "alpha", "alpha-psyche"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto psyche = spool_rows(box.yavery() / "alpha" / "nested" / "alpha-psyche");
  auto self = spool_rows(box.yavery() / "alpha");
  ASSERT_EQ(psyche.size(), 1u);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_THAT(psyche[0].body, HasSubstr(R"(<EVENT type="echo_commune" from="alpha-psyche")"));
  EXPECT_THAT(psyche[0].body, HasSubstr(">THE BRIEF</EVENT>"));
  EXPECT_EQ(self[0].body, psyche[0].body);
  EXPECT_EQ(self[0].from, "alpha-psyche");

  // The same lines are not summarised again.
  EXPECT_EQ(run_yav(box, {"_echo-commune", session, "alpha", "alpha-psyche"}).exit_code, 0);
  // Still one row after the second run, which had neither --force nor --forward-to-self.
  EXPECT_EQ(spool_rows(box.yavery() / "alpha" / "nested" / "alpha-psyche").size(), 1u);
}

}  // namespace
}  // namespace yav::e2e
