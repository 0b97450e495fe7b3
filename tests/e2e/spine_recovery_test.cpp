// A live pair through what a user meets on the second day, with the real `yav` and the fake
// `claude`: an update of the installed program, a Spine that was killed, and a Claude Code
// client killed without its SessionEnd hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/pid_probe_posix.h"
#include "e2e/support/spool_rows.h"
#include "platform/path_lock.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The inode number of a file, as the system's lock table names it.
unsigned long long inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// What a process runs: its /proc/<pid>/exe, " (deleted)" once that file was replaced.
std::string program_of(int pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).string();
}

class SpineRecovery : public ::testing::Test {
 protected:
  SpineRecovery() { write_file(box_.root() / "rules.json", "[]"); }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"FAKE_CLAUDE_LOG", (box_.root() / "claude.log").string()},
            {"FAKE_CLAUDE_RULES", (box_.root() / "rules.json").string()},
            {"YAV_TOUCH_INTERVAL_MS", "500"},
            {"YAV_WRAPPER_ORPHAN_CADENCE_SECS", "600"},
            {"YAV_WRAPPER_GRACE_MS", "100"}};
  }
  fs::path log(const std::string& id) const { return box_.home() / "logs_latest" / (id + ".log"); }
  std::string logs() const {
    return read_file(log("main-spine")) + read_file(log("main-touch")) +
           read_file(log("psyche-wrapper-alice"));
  }
  int wrapper_pid() const {
    const std::string text = read_file(box_.home() / "status" / ".psyche-wrapper-alice.pid");
    return text.empty() ? 0 : std::atoi(text.c_str());
  }
  int spine_pid() const { return pid_in(box_.yavery() / "main-spine" / "info.json"); }
  int touch_pid() const { return pid_in(box_.yavery() / "main-touch" / "info.json"); }
  // The test plays the Self's Claude Code process: `live start` runs as its child.
  void start_alice(const std::string& program) {
    Process::Options options = sandbox_options(box_);
    options.env = box_.environment(env());
    Process start({program, "live", "start", "alice"}, options);
    ASSERT_EQ(start.wait_exit(60s), 0) << start.err();
    ASSERT_TRUE(alive(wrapper_pid()));
    ASSERT_TRUE(wait_until([&] { return alive(touch_pid()); })) << logs();
  }
  bool self_told(const std::string& marker) const {
    for (const auto& row : spool_rows(box_.yavery() / "alice")) {
      if (row.from == "main-spine" && row.body.find(marker) != std::string::npos) return true;
    }
    return false;
  }
  // SIGKILLs the wrapper and waits for the Spine to start another.
  void kill_wrapper_and_see_it_revived() {
    const int first = wrapper_pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_until(
        [&] {
          const int now = wrapper_pid();
          return now != first && alive(now);
        },
        120s))
        << logs();
    EXPECT_TRUE(wait_until([&] { return self_told("PSYCHE_REVIVED: alice-psyche"); }, 60s))
        << logs();
  }

  void update_hands_over_and_revives(bool manifest);

  Sandbox box_;
};

// An update replaces the installed program under its own name while the pair runs, through
// Claude Code's plugin manifest or without one. The Spine hands over to a Spine of the new
// file, and a wrapper killed then is revived from it.
void SpineRecovery::update_hands_over_and_revives(bool manifest) {
  const fs::path folder = box_.claude_dir() / "plugins/cache/mevrok/qvl" / yav_version();
  const fs::path installed = folder / "yav";
  auto install = [&] {
    fs::create_directories(folder);
    fs::copy_file(yav_binary(), installed.string() + ".new", fs::copy_options::overwrite_existing);
    fs::permissions(installed.string() + ".new", fs::perms::owner_all);
    fs::rename(installed.string() + ".new", installed);
  };
  install();
  if (manifest) {
    write_file(
        box_.claude_dir() / "plugins/installed_plugins.json",
        nlohmann::json{
            {"version", 2},
            {"plugins",
             {{"qvl@mevrok", {{{"installPath", folder.string()}, {"version", yav_version()}}}}}}}
            .dump());
  }
  start_alice(installed.string());
  const int old_spine = spine_pid();
  ASSERT_EQ(program_of(old_spine), installed.string());

  install();  // the update: a copy under the same name, no second build
  ASSERT_EQ(program_of(old_spine), installed.string() + " (deleted)");
  ASSERT_TRUE(wait_until(
      [&] {
        const int now = spine_pid();
        return now != old_spine && alive(now) && program_of(now) == installed.string();
      },
      60s))
      << logs();
  EXPECT_TRUE(wait_until([&] { return !alive(old_spine); }));
  EXPECT_THAT(read_file(log("main-spine")), HasSubstr("handing over to " + installed.string()));
  // One pair per home: the old Touch ended, the new Spine started its own from the new file.
  ASSERT_TRUE(wait_until([&] {
    return alive(touch_pid()) && program_of(touch_pid()) == installed.string();
  })) << logs();

  kill_wrapper_and_see_it_revived();
  EXPECT_EQ(program_of(wrapper_pid()), installed.string());
  EXPECT_THAT(read_file(log("main-spine")), HasSubstr("alice-psyche: wrapper revived"));
}

TEST_F(SpineRecovery, AfterAnUpdateAKilledWrapperIsRevivedFromTheNewFile) {
  update_hands_over_and_revives(true);
}

TEST_F(SpineRecovery, AfterAnUpdateOutsideThePluginManifestTheSpineHandsOverAlike) {
  update_hands_over_and_revives(false);
}

// A wrapper killed right after an update, while the Spine cannot hand over yet (a boot of a
// Spine holds the lock a hand-over takes): the Spine still running the replaced file revives
// it from the file installed now.
TEST_F(SpineRecovery, AReviveBeforeTheHandOverStartsTheFileInstalledNow) {
  const fs::path installed = box_.root() / "installed" / "yav";
  auto install = [&] {
    fs::create_directories(installed.parent_path());
    fs::copy_file(yav_binary(), installed.string() + ".new", fs::copy_options::overwrite_existing);
    fs::permissions(installed.string() + ".new", fs::perms::owner_all);
    fs::rename(installed.string() + ".new", installed);
  };
  install();
  start_alice(installed.string());
  const int spine = spine_pid();
  auto boot = platform::lock_path(box_.home() / "status" / ".spine.lock",
                                  platform::LockTarget::File, std::nullopt);
  ASSERT_TRUE(boot);

  install();
  ASSERT_EQ(program_of(spine), installed.string() + " (deleted)");
  kill_wrapper_and_see_it_revived();
  EXPECT_EQ(spine_pid(), spine);
  EXPECT_EQ(program_of(wrapper_pid()), installed.string());
  EXPECT_THAT(read_file(log("main-spine")), HasSubstr("alice-psyche: wrapper revived"));
  EXPECT_FALSE(self_told("PSYCHE_REVIVE_FAILED"));
}

// A revive that cannot run tells the Self once why and what to do: here the program the pair
// runs from was removed and nothing was installed in its place.
TEST_F(SpineRecovery, AReviveThatFailsTellsTheSelfOnceWhatToDo) {
  const fs::path program = box_.root() / "gone" / "yav";
  fs::create_directories(program.parent_path());
  fs::copy_file(yav_binary(), program);
  start_alice(program.string());
  fs::remove(program);
  ASSERT_EQ(::kill(wrapper_pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return self_told("PSYCHE_REVIVE_FAILED: alice-psyche"); }, 60s))
      << logs();
  EXPECT_THAT(read_file(log("main-spine")), HasSubstr("not revived: `live revive` failed"));
  // The same death reported again (as the Touch does after a while): the Self is not told
  // twice.
  ASSERT_EQ(
      run_yav(box_, {"send", "main-spine", "main-touch"}, "PSYCHE_DEAD: alice-psyche").exit_code,
      0);
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string spine = read_file(log("main-spine"));
        return spine.find("not revived: `live revive`") !=
               spine.rfind("not revived: `live revive`");
      },
      60s))
      << logs();
  int told = 0;
  for (const auto& row : spool_rows(box_.yavery() / "alice")) {
    if (row.body.find("PSYCHE_REVIVE_FAILED") == std::string::npos) continue;
    ++told;
    EXPECT_THAT(row.body, HasSubstr("`live revive` failed: "));
    EXPECT_THAT(row.body, HasSubstr("could not be started"));
    EXPECT_THAT(row.body, HasSubstr("/live alice"));
  }
  EXPECT_EQ(told, 1);
}

// A Spine killed with SIGKILL takes its Touch with it; the next live command brings the pair
// back, and a wrapper that dies later is revived. A Spine that was stopped stays stopped.
TEST_F(SpineRecovery, AKilledSpineIsBroughtBackAndAStoppedOneStaysStopped) {
  start_alice(yav_binary());
  const int spine = spine_pid();
  const int touch = touch_pid();
  ASSERT_EQ(::kill(spine, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !alive(touch); })) << logs();

  // The Self's next live command, whatever it is.
  ASSERT_EQ(run_yav(box_, {"live", "list-psyches"}, "", env()).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return spine_pid() != spine && alive(spine_pid()); })) << logs();
  EXPECT_THAT(read_file(log("main-spine")),
              HasSubstr("had ended without being stopped; a live command started it again"));
  ASSERT_TRUE(wait_until([&] { return touch_pid() != touch && alive(touch_pid()); })) << logs();
  kill_wrapper_and_see_it_revived();

  // The listener's start brings a killed Spine back too.
  const int second = spine_pid();
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  {
    auto listener = start_yav(box_, {"poll", "alice", "listen", "--live"}, env());
    ASSERT_TRUE(wait_until([&] { return spine_pid() != second && alive(spine_pid()); })) << logs();
    listener->terminate();
    listener->wait_exit();
  }

  ASSERT_EQ(run_yav(box_, {"live", "stop", "main-spine"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !alive(spine_pid()) && !alive(touch_pid()); }));
  const int stopped = spine_pid();
  ASSERT_EQ(run_yav(box_, {"live", "list-psyches"}, "", env()).exit_code, 0);
  auto listener = start_yav(box_, {"poll", "alice", "listen", "--live"}, env());
  ASSERT_TRUE(listener->wait_err_line(contains("READY:alice"))) << listener->err();
  EXPECT_EQ(spine_pid(), stopped);
  EXPECT_FALSE(alive(spine_pid()));
  listener->terminate();
  listener->wait_exit();
}

// A killed Spine holds its run lock until the system has taken it down. A listener that
// starts meanwhile waits for it to let go, and brings the Spine back.
TEST_F(SpineRecovery, AListenerStartedAsAKilledSpineEndsBringsItBack) {
  start_alice(yav_binary());
  const int spine = spine_pid();
  ASSERT_EQ(::kill(spine, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !alive(spine); })) << logs();
  // The killed Spine's hold on its run lock, kept here for as long as the test wants.
  const fs::path status = box_.home() / "status";
  auto lock =
      platform::lock_path(status / ".spine.run.lock", platform::LockTarget::File, std::nullopt);
  ASSERT_TRUE(lock);
  std::optional<platform::PathLock> still_held(std::move(*lock));
  // Whether a process holds the boot lock, as the system's lock table shows (looking takes no
  // lock): the listener takes it before it waits for the run lock.
  const std::string boot_inode = std::to_string(inode_of(status / ".spine.lock"));
  ASSERT_NE(boot_inode, "0");
  auto boot_held = [&] {
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      if (line.find(" FLOCK ") != std::string::npos &&
          line.find(":" + boot_inode + " ") != std::string::npos) {
        return true;
      }
    }
    return false;
  };

  auto listener = start_yav(box_, {"poll", "alice", "listen", "--live"}, env());
  ASSERT_TRUE(wait_until(boot_held)) << logs();
  still_held.reset();
  ASSERT_TRUE(wait_until([&] { return spine_pid() != spine && alive(spine_pid()); })) << logs();
  // The listener notes why once the Spine it started is up: looked for until it is there.
  EXPECT_TRUE(wait_until([&] {
    return read_file(log("main-spine"))
               .find("had ended without being stopped; the listener of alice started it again") !=
           std::string::npos;
  })) << logs();
  ASSERT_TRUE(listener->wait_err_line(contains("READY:alice"))) << listener->err();
  listener->terminate();
  listener->wait_exit();
}

// A killed Spine whose perch the tidy-ups of `list` and `doctor --fix` marked stale is still
// one that was not stopped: the Self's next prompt brings it back, and a wrapper that died
// meanwhile is revived.
TEST_F(SpineRecovery, AKilledSpineIsBroughtBackWhateverTidiedItsPerchMeanwhile) {
  start_alice(yav_binary());
  const int spine = spine_pid();
  const int touch = touch_pid();
  ASSERT_EQ(::kill(spine, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !alive(touch); })) << logs();
  for (const std::vector<std::string>& tidy :
       {std::vector<std::string>{"list"}, {"list", "--all"}, {"doctor", "--fix"}}) {
    (void)run_yav(box_, tidy);
  }
  ASSERT_FALSE(fs::exists(box_.yavery() / "main-spine" / "ready"));
  const int wrapper = wrapper_pid();
  ASSERT_EQ(::kill(wrapper, SIGKILL), 0);

  const std::string session =
      nlohmann::json::parse(read_file(box_.yavery() / "alice" / "info.json"))["session_id"];
  const std::string prompt =
      nlohmann::json{{"session_id", session}, {"hook_event_name", "UserPromptSubmit"}}.dump();
  ASSERT_EQ(run_yav(box_, {"hook-prompt"}, prompt, env()).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return spine_pid() != spine && alive(spine_pid()); })) << logs();
  EXPECT_THAT(read_file(log("main-spine")),
              HasSubstr("had ended without being stopped; the prompt hook of alice started it "
                        "again"));
  ASSERT_TRUE(wait_until(
      [&] {
        const int now = wrapper_pid();
        return now != wrapper && alive(now);
      },
      120s))
      << logs();
  EXPECT_TRUE(wait_until([&] { return self_told("PSYCHE_REVIVED: alice-psyche"); }, 60s)) << logs();
}

// Callers that find the Spine dead at the same moment (two hooks at once) start one Spine
// between them.
TEST_F(SpineRecovery, CallersAtOnceBringTheSpineBackOnce) {
  start_alice(yav_binary());
  const int spine = spine_pid();
  ASSERT_EQ(::kill(spine, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !alive(spine); }));
  Process::Options options = sandbox_options(box_);
  options.env = box_.environment(env());
  std::vector<std::unique_ptr<Process>> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(std::make_unique<Process>(
        std::vector<std::string>{yav_binary(), "live", "list-psyches"}, options));
  }
  for (auto& caller : callers) ASSERT_EQ(caller->wait_exit(60s), 0) << caller->err();
  ASSERT_TRUE(wait_until([&] { return spine_pid() != spine && alive(spine_pid()); })) << logs();
  const std::string text = read_file(log("main-spine"));
  std::size_t started = 0;
  for (auto at = text.find("started it again"); at != std::string::npos;
       at = text.find("started it again", at + 1)) {
    ++started;
  }
  EXPECT_EQ(started, 1u) << text;
  EXPECT_THAT(text, ::testing::Not(HasSubstr("another Spine of this home runs")));
}

// The process that started the Self killed with SIGKILL (no SessionEnd hook): the Touch ends
// its session as the hook would, the Self lists as gone, and the wrapper ends after its final
// turn. That process is a shell here, so the start warned that the pair lasts as long as it,
// and the Touch names it for what it is.
TEST_F(SpineRecovery, AClientKilledHardHasItsSelfStoppedAndItsPairEnded) {
  // The client: a shell that runs `live start` and then stays, as Claude Code does.
  Process::Options options = sandbox_options(box_);
  options.env = box_.environment(env());
  Process client({"/bin/sh", "-c", "\"$0\" live start alice && exec sleep 600", yav_binary()},
                 options);
  ASSERT_TRUE(client.wait_out_line(contains("LIVE:alice"), 60s)) << client.err();
  const auto warned = client.wait_err_line(contains("no Claude Code session owns alice"));
  ASSERT_TRUE(warned) << client.err();
  EXPECT_THAT(*warned,
              HasSubstr("the pair lasts as long as the process that started it (pid " +
                        std::to_string(client.pid()) + ", sh) runs, or until `" + yav_binary() +
                        " live signoff alice` or `" + yav_binary() + " live stop alice` ends it"));
  const int wrapper = wrapper_pid();
  ASSERT_TRUE(alive(wrapper));
  ASSERT_TRUE(wait_until([&] { return alive(touch_pid()); })) << logs();
  ASSERT_EQ(nlohmann::json::parse(read_file(box_.yavery() / "alice" / "info.json"))["parent_pid"],
            client.pid());

  client.kill();
  ASSERT_TRUE(wait_until([&] { return !fs::exists(box_.yavery() / "alice" / "ready"); }, 30s))
      << logs();
  EXPECT_TRUE(wait_until([&] {
    return read_file(log("main-touch"))
               .find("the process that started alice (pid " + std::to_string(client.pid())) !=
           std::string::npos;
  })) << logs();
  EXPECT_THAT(read_file(log("main-touch")), ::testing::Not(HasSubstr("Claude Code process")));
  ASSERT_TRUE(wait_until([&] { return !alive(wrapper); }, 60s)) << logs();
  EXPECT_THAT(read_file(log("psyche-wrapper-alice")),
              HasSubstr("running the final turn with INIT_SIGNOFF"));
  EXPECT_THAT(read_file(box_.root() / "claude.log"), HasSubstr("init_signoff"));
  // The Spine does not take the ended pair for a crash.
  EXPECT_THAT(read_file(log("main-spine")),
              ::testing::Not(HasSubstr("alice-psyche: wrapper revived")));
}

}  // namespace
}  // namespace yav::e2e
