/*
 * Tests the echo-commune arms of the wrapper. These are the time gate that starts a detached
 * `_echo-commune` run over the self's session once its sentinel has aged, the forced start reached
 * through a control message, and the orphan dispatch that waits on its child for a bounded time.
 * The Host writes a shell script as its executable, and that script appends its arguments to a
 * file, so each test reads that file to see which runs happened and with which arguments. Runs are
 * detached, so the tests poll that file with wait_for rather than expecting the lines at once.
 */
#include "wrapper/echo_arms.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/perch_record.h"
#include "hooks/support/temp_home.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20ms for up to 30 seconds, then checks once more, so a condition that turns true
// right at the deadline still passes.
bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A wrapper stand-in whose "own executable" appends its arguments to a file.
class Host : public EchoHost {
 public:
  explicit Host(const fs::path& root) : exe_(root / "yav-stub"), out_(root / "calls") {
    // echo prints all of "$@" on one line, so each run of the script appends exactly one line for
    // calls() to read back.
    std::ofstream(exe_) << "#!/bin/sh\necho \"$@\" >> " << out_.string() << "\n";
    // Adds owner read, write and execute so the script can be run directly as the wrapper's own
    // executable.
    fs::permissions(exe_, fs::perms::owner_all, fs::perm_options::add);
  }
  const fs::path& exe() const override { return exe_; }
  const std::string& self_id() const override { return self_; }
  const std::string& psyche_id() const override { return psyche_; }
  const std::string& session_uuid() const override { return session_; }
  void log_line(std::string_view line) override { log.emplace_back(line); }
  void set_next_pulse_override(std::uint64_t s) override { override_secs = s; }

  // Rereads the file on every call; before any run has written to it the stream fails to open and
  // the result is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> log;
  // The gate sets this to ask for an earlier next pulse; it stays empty when the gate finds no
  // sentinel.
  std::optional<std::uint64_t> override_secs;

 private:
  fs::path exe_, out_;
  std::string self_ = "alpha", psyche_ = "alpha-psyche", session_ = "psyche-session";
};

class EchoArms : public ::testing::Test {
 protected:
  fs::path yavery() const { return home_.home() / "yavery"; }
  // Matches sentinel_paths("alpha", "alpha-psyche")->nested as checked in echo_gate_test.
  fs::path nested_sentinel() const { return yavery() / "alpha/nested/alpha-psyche/.more-done"; }
  // The gate takes the session it passes to the run from this info.json, which is why the expected
  // call carries "self-session-1".
  void self_record(const std::string& session) {
    fs::create_directories(yavery() / "alpha");
    std::ofstream(yavery() / "alpha/info.json")
        << base::write_info_json(base::InfoJson::make("alpha", "live", 1, session,
                                                      base::PerchState::Live, std::nullopt, {}));
  }
  test::TempHome home_;
};

TEST_F(EchoArms, GateWaitsForTheWindowThenFiresOnceOverTheSelfsSession) {
  Host host(home_.root());
  self_record("self-session-1");
  fire_echo_commune_if_due(host);  // no sentinel: nothing at all
  EXPECT_EQ(host.override_secs, std::nullopt);
  EXPECT_TRUE(host.log.empty());

  fs::create_directories(nested_sentinel().parent_path());
  std::ofstream(nested_sentinel()).flush();
  // Moving the fake clock 10 minutes ahead makes the new sentinel about 10 minutes old, still
  // inside the 900-second window, so the gate only shortens the next pulse.
  platform::FakeWallClock clock(platform::wall_now() + 10min);
  fire_echo_commune_if_due(host);
  ASSERT_TRUE(host.override_secs);
  // About 300 seconds remain, and short_pulse_secs maps that to a pulse of at most 300 seconds and
  // never under its 60-second floor.
  EXPECT_GE(*host.override_secs, 60u);
  EXPECT_LE(*host.override_secs, 300u);
  EXPECT_TRUE(fs::exists(nested_sentinel()));

  // Six more minutes make the sentinel about 16 minutes old, past the window, so this call removes
  // the sentinel and spawns the run.
  clock.advance(6min);
  fire_echo_commune_if_due(host);
  EXPECT_FALSE(fs::exists(nested_sentinel()));
  ASSERT_TRUE(wait_for([&] { return !host.calls().empty(); }));
  // The run receives the session from info.json, then the self and psyche ids from the Host.
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"_echo-commune self-session-1 alpha alpha-psyche"}));
  fire_echo_commune_if_due(host);  // the sentinel is gone: no second run
  // Gives a second run, had one been spawned, time to write its line before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.calls().size(), 1u);
}

TEST_F(EchoArms, ForcedStartAndTheControlMessageArm) {
  Host host(home_.root());
  // Sends the forced dispatch straight to fire_echo_commune_force, so a parsed control message
  // produces a real detached run.
  struct Dispatcher : FireDispatcher {
    Host& host;
    explicit Dispatcher(Host& h) : host(h) {}
    void dispatch_force(std::string_view id, bool forward, std::string_view source) override {
      fire_echo_commune_force(host, id, forward, source);
    }
    void log_line(std::string_view line) override { host.log_line(line); }
  } dispatcher(host);
  const std::string id = "0b7c6a52-1111-2222-3333-444455556666";
  // A well-formed control message is claimed and the arm returns true; "hello" carries no token
  // and is passed on.
  EXPECT_TRUE(handle_fire_echo_commune_arm(
      dispatcher, "FIRE_ECHO_COMMUNE_NOW prior_session=" + id + " forward_to_self=true source=clear"));
  EXPECT_FALSE(handle_fire_echo_commune_arm(dispatcher, "hello"));
  ASSERT_TRUE(wait_for([&] { return !host.calls().empty(); }));
  // In the forced run, --force and --forward-to-self come before the prior session id, the same
  // order as build_inner_argv.
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"_echo-commune --force --forward-to-self " + id +
                                                    " alpha alpha-psyche"}));
}

TEST_F(EchoArms, DetachedRunsLeaveNoZombiesBehind) {
  Host host(home_.root());
  // Twenty runs back to back with both flags off; the wait checks that every one of them wrote its
  // line.
  for (int i = 0; i < 20; ++i) fire_echo_commune_inner(host, "s", false, false);
  ASSERT_TRUE(wait_for([&] { return host.calls().size() == 20u; }));
  // No process is a child of ours: each run was handed to init at once.
  const auto me = platform::current_pid();
  // Scans every process on the system; a process still listed with this test's pid as its parent
  // would be a child that was never handed off.
  for (std::uint32_t pid : platform::list_process_ids()) {
    auto info = platform::read_process(pid);
    // The message after << is only evaluated when the expectation fails, and it only fails when
    // info is set.
    EXPECT_FALSE(info && info->parent_pid == me) << "child " << pid << " state " << info->state;
  }
}

TEST_F(EchoArms, OrphanRunReadsBothOutputsAndIsBounded) {
  const fs::path noisy = home_.root() / "noisy";
  // The script writes 3,000,000 bytes to stderr and "out\n" to stdout, then exits 3, so the
  // dispatch must drain both pipes while it waits.
  std::ofstream(noisy) << "#!/bin/sh\nhead -c 3000000 /dev/zero >&2\necho out\nexit 3\n";
  fs::permissions(noisy, fs::perms::owner_all, fs::perm_options::add);
  const DispatchOutcome done = dispatch_orphan_fire(noisy, "u", "alpha", "alpha-psyche", 600s);
  EXPECT_TRUE(done.spawned);
  EXPECT_EQ(done.exit_code, 3);
  // "out" plus its newline is 4 bytes.
  EXPECT_EQ(done.stdout_bytes, 4u);
  EXPECT_EQ(done.stderr_bytes, 3000000u);

  const fs::path stuck = home_.root() / "stuck";
  std::ofstream(stuck) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(stuck, fs::perms::owner_all, fs::perm_options::add);
  // A 1-second bound stops the sleeping child; the outcome still counts it as spawned but reports
  // exit_code -1.
  const DispatchOutcome stopped = dispatch_orphan_fire(stuck, "u", "alpha", "alpha-psyche", 1s);
  EXPECT_TRUE(stopped.spawned);
  EXPECT_EQ(stopped.exit_code, -1);
  // No file exists at this path, so nothing is spawned.
  EXPECT_FALSE(dispatch_orphan_fire(home_.root() / "none", "u", "s", "p", 1s).spawned);
}

}  // namespace
}  // namespace yav::wrapper
