// Sync set-up and the prompt-time pull, run as the built `yav` with the fake `gh`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/support/harness.h"
#include "e2e/support/pid_probe_posix.h"
#include "e2e/support/sanitized_build.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The "sync" object of settings.json in the sandbox home. Parsing throws if the file is missing or
// is not JSON, which fails the test.
Json sync_record(const Sandbox& box) {
  return Json::parse(read_file(box.home() / "settings.json"))["sync"];
}

// The environment for the fake gh. `mode` picks how it behaves: the tests here pass "ok",
// "signed-out", "no-scope", "create-fails" and "flood".
std::map<std::string, std::optional<std::string>> gh_env(const Sandbox& box,
                                                         const std::string& mode = "ok") {
  // The fake's repositories lie on the local disk. None of these tests is about how long gh
  // or git may take.
  return {{"FAKE_GH_ROOT", (box.root() / "gh-repos").string()},
          {"FAKE_GH_MODE", mode},
          {"YAV_TEST_LOCAL_REMOTES", "1"},
          {kProgramLimitFactor, kPatientFactor}};
}

// Setup makes the bare repository under FAKE_GH_ROOT and gives it a main branch. It records the
// sync as enabled. Disabling then keeps remote_url but marks the state failing, with the reason
// user-disabled.
TEST(SyncSetup, CreatesAndSeedsTheRemoteThenDisables) {
#ifndef YAV_TEST_OVERRIDES
  // GTEST_SKIP returns from the test body, so the rest is compiled but not run.
  GTEST_SKIP() << "this build has no test hooks, so yav refuses the local sync remote this "
                  "test needs";
#endif
  Sandbox box;
  fs::create_directories(box.root() / "gh-repos");
  RunResult r = run_yav(box, {"psyche-sync-setup"}, "", gh_env(box));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path remote = box.root() / "gh-repos/qvl-agent-storage.git";
  EXPECT_EQ(r.out, "sync enabled: the history store mirrors to file://" + remote.string() + "\n");
  EXPECT_TRUE(fs::exists(remote / "refs/heads/main"));
  Json record = sync_record(box);
  EXPECT_EQ(record["state"], "enabled");
  EXPECT_EQ(record["remote_url"], "file://" + remote.string());

  // This run has no fake-gh environment, and it must still succeed.
  r = run_yav(box, {"psyche-sync-setup", "--disable"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "sync disabled; doctor will report state=failing. Re-run /qvl:psyche-sync-setup "
            "without --disable to re-enable.\n");
  record = sync_record(box);
  EXPECT_EQ(record["state"], "failing");
  EXPECT_EQ(record["last_failure_reason"], "user-disabled");
  EXPECT_EQ(record["remote_url"], "file://" + remote.string());
}

TEST(SyncSetup, FailuresSayWhyAndExitNonZero) {
  struct Case {
    std::string mode;
    bool gh_on_path;
    std::string err;
  };
  // Each case is one way setup fails. Every case must exit 1, print only the given error and write
  // no settings.json.
  for (const Case& c :
       {Case{"ok", false, "gh CLI not found on PATH\n"},
        Case{"signed-out", true, "gh CLI is not authenticated\n"},
        Case{"no-scope", true,
             "gh token missing 'repo' scope \u2014 create the repo via browser\n"},
        Case{"create-fails", true,
             "gh repo create failed: HTTP 403: Resource not accessible (createRepository)\n"}}) {
    Sandbox box;
    auto env = gh_env(box, c.mode);
    // With PATH cut down to the system folders, gh is not found, even in mode "ok".
    if (!c.gh_on_path) env["PATH"] = "/usr/bin:/bin";
    const RunResult r = run_yav(box, {"psyche-sync-setup"}, "", env);
    EXPECT_EQ(r.exit_code, 1) << c.mode;
    EXPECT_EQ(r.err, c.err) << c.mode;
    EXPECT_EQ(r.out, "") << c.mode;
    EXPECT_FALSE(fs::exists(box.home() / "settings.json")) << c.mode;
  }
}

TEST(SyncSetup, AGhThatPrintsWithoutEndIsCutOffNotHeld) {
  YAV_SKIP_WHERE_THE_ADDRESS_SPACE_CANNOT_BE_LIMITED();
  Sandbox box;
  Process::Options options = sandbox_options(box);
  // The sandbox's environment, with the fake gh in "flood" mode.
  options.env = box.environment(gh_env(box, "flood"));
  // In 1 GiB of address space: the stand-in prints 1.25 GiB (more than the capture limit in
  // its first write) and then ends, long before gh's time limit (twenty times its usual): a
  // runner that kept all of gh's output would run out.
  Process setup({"/bin/sh", "-c", "ulimit -v 1048576; exec \"$0\" psyche-sync-setup", yav_binary()},
                options);
  // The child's status is the status of yav, because the shell replaced itself with it through
  // `exec`.
  EXPECT_EQ(setup.wait_exit(std::chrono::minutes(2)), 1) << setup.err();
  // What happened is said: gh answered without end, it is not "not signed in".
  EXPECT_EQ(setup.err(),
            "gh gave no usable answer: `gh auth status`: gh printed far more than any answer "
            "holds; it was cut off\n");
  EXPECT_FALSE(fs::exists(box.home() / "settings.json"));
}

// Agent and project names that climb out through ".." must end quietly with status 0 and no
// output. They must also reach no git call, which the log file checks.
TEST(SyncPullAsync, UncheckedNamesAreRefusedSilently) {
  Sandbox box;
  write_file(box.home() / "settings.json",
             R"({"sync":{"state":"enabled","remote_url":"file:///nowhere.git"}})");
  // Any git call would leave its mark here.
  const fs::path log = box.root() / "git-calls.log";
  // The fake git appends its arguments to the log and fails, so any call shows up there.
  write_file(box.root() / "fakes/git",
             "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexit 1\n");
  fs::permissions(box.root() / "fakes/git", fs::perms::owner_all);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync-pull-async", "--agent", "../../.."},
        std::vector<std::string>{"sync-pull-async", "--agent", "alice", "--project", "../x"},
        std::vector<std::string>{"sync-pull-async", "--agent", "alice/.."}}) {
    const RunResult r = run_yav(box, args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_FALSE(fs::exists(log)) << read_file(log);
}


// The hook's shell starts the pull in the background. The pull must not keep the hook's stdout or
// stderr open, or the hook's reader would wait for the whole pull.
TEST(SyncPullAsync, NeverHoldsTheStreamsOfTheHookThatStartedIt) {
  Sandbox box;
  write_file(box.home() / "settings.json",
             R"({"sync":{"state":"enabled","remote_url":"file:///nowhere.git"}})");
  fs::create_directories(box.home() / "psyches/tracked/agents/alice/.git");
  // The fetch hangs until the test ends it.
  const fs::path fetch_pid = box.root() / "fetch.pid";
  // On "fetch", the fake git writes its pid to a temporary file and renames it into place, so the
  // reader never sees it half written. `exec sleep` keeps that pid for the sleep.
  write_file(box.root() / "fakes/git",
             "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = fetch ] && { echo $$ > '" +
                 fetch_pid.string() + ".tmp'; mv '" + fetch_pid.string() + ".tmp' '" +
                 fetch_pid.string() + "'; exec sleep 120; }; done\nexit 0\n");
  fs::permissions(box.root() / "fakes/git", fs::perms::owner_all);

  // A hook that starts the pull in the background, as a shell would.
  const fs::path yav_pid = box.root() / "yav.pid";
  // stdout and stderr of the hook both go into this pipe. End of file on out[0] comes only once
  // every copy of the write end is closed.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Built before the fork, so the child only duplicates descriptors and calls exec.
  const std::vector<std::string> env = box.environment();
  const pid_t hook = ::fork();
  ASSERT_GE(hook, 0);
  // In the child, the pipe becomes fd 1 and fd 2. Then /bin/sh is run with the sandbox's
  // environment; if that cannot start, the child exits with 127.
  if (hook == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // `$!` is the pid of the backgrounded yav. It goes through a temporary file and a rename, like
    // the fetch pid.
    const std::string script =
        "'" + yav_binary() + "' sync-pull-async --agent alice & echo $! > '" + yav_pid.string() +
        ".tmp'; mv '" + yav_pid.string() + ".tmp' '" + yav_pid.string() + "'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ::execve("/bin/sh", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  int status = 0;
  // The shell has exited and its pid file is written, while the backgrounded yav keeps running.
  ASSERT_EQ(::waitpid(hook, &status, 0), hook);
  // This shows the pull got as far as `git fetch`, where it now hangs.
  ASSERT_TRUE(wait_until([&] { return fs::exists(fetch_pid); })) << "the pull never fetched";
  const pid_t pull = std::stoi(read_file(yav_pid));
  const pid_t fetch = std::stoi(read_file(fetch_pid));

  // With the pull still running, the hook's output has already ended.
  bool ended = false;
  std::string seen;
  // Read until end of file or until kWait runs out. A read of 0 means every writer has closed, and
  // -1 also ends the loop.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!ended && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0)
        ended = true;
      else
        seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  EXPECT_TRUE(ended) << "the background pull still holds the hook's output";
  // The pull still runs, so the end of file came from its streams being let go, not from its exit.
  EXPECT_TRUE(alive(pull));
  EXPECT_EQ(seen, "");

  ::kill(fetch, SIGKILL);
  // Killing the hanging fetch must let the pull end as well.
  EXPECT_TRUE(wait_until([&] { return !alive(pull); }));
}

}  // namespace
}  // namespace yav::e2e
