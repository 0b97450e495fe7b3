#include "platform/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <thread>

#include "platform/process.h"
#include "platform/support/child_support_posix.h"
#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;
using testing::pid_from_file;
using testing::read_file;
using testing::shell;
using testing::TempDir;
using testing::wait_until;

ChildResult run_ok(const ChildSpec& spec) {
  auto result = run_captured(spec);
  if (!result) ADD_FAILURE() << result.error().message;
  return result.value_or(ChildResult{});
}

// 0 until a script's `echo $$ > file` has written its whole line: the file exists, empty,
// before the number is in it.
void write_script(const std::filesystem::path& path, const std::string& body, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
}

TEST(RunCaptured, ReportsExitStatusSignalAndBothStreams) {
  struct Case {
    const char* script;
    int exit_code, term_signal;
    bool success;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", 0, 0, true},
      {"printf out; printf err >&2; exit 3", 3, 0, false},
      {"printf out; printf err >&2; kill -TERM $$", -1, SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_ok(shell(c.script));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.term_signal, c.term_signal);
    EXPECT_EQ(result.success(), c.success);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "out");
    EXPECT_EQ(result.err, "err");
  }
}

TEST(RunCaptured, LargeStdinAndLargeOutputsOnBothStreamsDoNotDeadlock) {
  // The child fills stderr before it reads a byte of stdin, then echoes stdin: a runner that
  // writes all input before reading, or reads one stream at a time, stalls here.
  std::string input(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto spec = shell("head -c 1048576 /dev/zero >&2; cat");
  spec.stdin_data = input;
  spec.timeout = 60s;
  auto result = run_ok(spec);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.err, std::string(1048576, '\0'));
  EXPECT_TRUE(result.out == input) << "stdout differs, " << result.out.size() << " bytes";
  EXPECT_TRUE(result.input_error.empty());
}

TEST(RunCaptured, StdinIsNullOrAClosedPipe) {
  for (auto input : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto spec = shell("cat; echo end");
    spec.stdin_data = input;
    spec.timeout = 30s;
    auto result = run_ok(spec);
    EXPECT_EQ(result.out, "end\n");
    EXPECT_FALSE(result.timed_out);
  }
}

TEST(RunCaptured, ChildThatIgnoresItsInputDoesNotHurtUs) {
  // The child exits without reading: the rest of the input hits a closed pipe, which must not
  // raise SIGPIPE in this process (the test runner leaves SIGPIPE at its default).
  auto spec = shell("exit 5");
  spec.stdin_data = std::string(4 * 1024 * 1024, 'x');
  auto result = run_ok(spec);
  EXPECT_EQ(result.exit_code, 5);
  // ... and the caller learns that its input did not all arrive.
  EXPECT_EQ(result.input_error, std::strerror(EPIPE));
  EXPECT_TRUE(result.wait_error.empty());
}

TEST(RunCaptured, OutputPastTheLimitIsDrainedDroppedAndReported) {
  struct Case {
    const char* script;
    std::size_t out_size, err_size;
    bool out_capped, err_capped;
  };
  const Case cases[] = {
      {"head -c 1000 /dev/zero", 1000, 0, false, false},
      {"head -c 1001 /dev/zero", 1000, 0, true, false},
      {"head -c 5000000 /dev/zero >&2; printf ok", 2, 1000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto spec = shell(c.script);
    spec.output_limit = 1000;
    spec.timeout = 60s;
    auto result = run_ok(spec);
    // The child was never stalled by a full pipe: it ended by itself.
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.out.size(), c.out_size);
    EXPECT_EQ(result.err.size(), c.err_size);
    EXPECT_EQ(result.out_capped, c.out_capped);
    EXPECT_EQ(result.err_capped, c.err_capped);
  }

  // The default keeps a generous start of a flood that ends by itself...
  auto flood = shell("yes | head -c 67200000");
  flood.timeout = 120s;
  auto result = run_ok(flood);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.out.size(), kDefaultOutputLimit);
  EXPECT_TRUE(result.out_capped);
  EXPECT_EQ(result.out.substr(0, 4), "y\ny\n");

  // ... and of one that never ends, which the time limit stops.
  ChildSpec endless;
  endless.argv = {"yes"};
  endless.output_limit = 4096;
  endless.timeout = 3s;
  result = run_ok(endless);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.out.size(), 4096u);
  EXPECT_TRUE(result.out_capped);
}

TEST(RunCaptured, TimeLimitKillsTheWholeGroupIncludingGrandchildren) {
  TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  auto spec = shell("sleep 30 & echo $! > \"$1\"; sleep 30", {pid_file.string()});
  spec.timeout = 1500ms;
  auto result = run_ok(spec);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.success());
  EXPECT_EQ(result.term_signal, SIGKILL);
  auto grandchild = pid_from_file(pid_file);
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(grandchild); }));
}

TEST(RunCaptured, GrandchildHoldingTheOutputIsEndedAtTheLimitWithoutBlamingTheChild) {
  // The child exits at once, but a background process keeps its stdout open.
  auto spec = shell("sleep 30 & echo $!");
  spec.timeout = 1s;
  auto result = run_ok(spec);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_FALSE(result.out.empty());
  auto grandchild = static_cast<std::uint32_t>(std::stoul(result.out));
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(grandchild); }));
}

// A caller killed while its child runs: nobody will read the child's output or wait for it,
// so the child's group is asked to end, and made to when it ignores the request. The same
// when the kill goes to the caller's whole process group (a time limit around it): the
// supervisor is not in that group. (Output goes to /dev/null: a write to the gone caller's
// pipe would end the shell by SIGPIPE first.)
TEST(RunCaptured, ChildOfACallerThatDiedIsEnded) {
  struct Case {
    const char* script;
    bool sees_term;
    bool group_killed;
  };
  const char* const traps_term =
      "exec >/dev/null 2>&1; trap 'echo term > \"$2\"; exit 0' TERM; echo $$ > \"$1\"; "
      "while :; do sleep 1; done";
  for (const Case& c :
       {Case{traps_term, true, false},
        Case{"exec >/dev/null 2>&1; trap '' TERM; echo $$ > \"$1\"; while :; do sleep 1; done",
             false, false},
        Case{traps_term, true, true}}) {
    SCOPED_TRACE(c.script);
    SCOPED_TRACE(c.group_killed ? "the caller's group killed" : "the caller killed");
    TempDir dir;
    auto spec = shell(c.script, {(dir / "pid").string(), (dir / "term").string()});
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      ::setpgid(0, 0);  // a group of its own, which the kill below may take whole
      (void)run_captured(spec);
      ::_exit(0);
    }
    ::setpgid(caller, caller);
    ASSERT_TRUE(wait_until([&] { return pid_from_file(dir / "pid") != 0; }));
    const std::uint32_t child = pid_from_file(dir / "pid");
    auto row = read_process(child);
    ASSERT_TRUE(row);
    const std::uint32_t supervisor = row->parent_pid;
    EXPECT_TRUE(is_child_supervisor(supervisor));
    EXPECT_FALSE(is_child_supervisor(child));
    EXPECT_FALSE(is_child_supervisor(current_pid()));

    ::kill(c.group_killed ? -caller : caller, SIGKILL);
    int status = 0;
    ::waitpid(caller, &status, 0);
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(child); }, 30s));
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(supervisor); }, 30s));
    EXPECT_EQ(std::filesystem::exists(dir / "term"), c.sees_term);
  }
}

TEST(RunCaptured, EnvironmentChangesAndClearedEnvironment) {
  ::setenv("YAV_PLATFORM_TEST_GONE", "still here", 1);
  auto spec =
      shell("printf '%s|%s' \"$YAV_PLATFORM_TEST_SET\" \"${YAV_PLATFORM_TEST_GONE-unset}\"");
  spec.env = {{"YAV_PLATFORM_TEST_SET", "first"},
              {"YAV_PLATFORM_TEST_SET", "second"},
              {"YAV_PLATFORM_TEST_GONE", std::nullopt}};
  EXPECT_EQ(run_ok(spec).out, "second|unset");
  ::unsetenv("YAV_PLATFORM_TEST_GONE");

  ChildSpec bare;
  bare.argv = {"env"};
  bare.clear_env = true;
  bare.env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "1"}};
  EXPECT_EQ(run_ok(bare).out, "PATH=/usr/bin:/bin\nONLY=1\n");

  auto bad = shell("true");
  bad.env = {{"A=B", "x"}};
  auto refused = run_captured(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SpawnErrorKind::Failed);
}

TEST(RunCaptured, ProgramIsLookedUpOnTheChildsPath) {
  TempDir dir;
  write_script(dir / "yav-platform-test-tool", "echo tool \"$PWD\"", 0755);
  EXPECT_FALSE(find_on_path("yav-platform-test-tool"));
  auto sh = find_on_path("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());

  ChildSpec spec;
  spec.argv = {"yav-platform-test-tool"};
  spec.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  spec.cwd = dir.path();
  EXPECT_EQ(run_ok(spec).out, "tool " + dir.path().string() + "\n");
}

TEST(RunCaptured, WorkingDirectoryIsTheGivenOneAndAMissingOneFails) {
  TempDir dir;
  ChildSpec spec;
  spec.argv = {"pwd"};
  spec.cwd = dir.path();
  EXPECT_EQ(run_ok(spec).out, std::filesystem::canonical(dir.path()).string() + "\n");

  spec.cwd = dir / "missing";
  auto result = run_captured(spec);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SpawnErrorKind::Failed);
  EXPECT_NE(result.error().message.find("missing"), std::string::npos);
}

TEST(Spawn, ProgramsThatCannotStartAreReportedByKind) {
  TempDir dir;
  write_script(dir / "not-executable", "true", 0644);
  struct Case {
    std::string program;
    SpawnErrorKind kind;
  };
  const Case cases[] = {
      {"yav-platform-no-such-program", SpawnErrorKind::NotFound},
      {(dir / "absent").string(), SpawnErrorKind::NotFound},
      {(dir / "not-executable").string(), SpawnErrorKind::Failed},
      {"", SpawnErrorKind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ChildSpec spec;
    spec.argv = {c.program};
    auto captured = run_captured(spec);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().kind, c.kind);
    auto inherited = run_inherited(spec);
    ASSERT_FALSE(inherited);
    EXPECT_EQ(inherited.error().kind, c.kind);
    auto detached = spawn_detached(spec);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().kind, c.kind);
  }
  ChildSpec missing;
  missing.argv = {"yav-platform-no-such-program"};
  EXPECT_EQ(run_captured(missing).error().message,
            "yav-platform-no-such-program: No such file or directory");
  EXPECT_TRUE(ChildSpec{}.argv.empty());
  EXPECT_FALSE(run_captured(ChildSpec{}));
}

// Sets a signal disposition for the test's duration.
class ScopedDisposition {
 public:
  ScopedDisposition(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &old_);
  }
  ~ScopedDisposition() { ::sigaction(sig_, &old_, nullptr); }
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

std::uint64_t status_mask(const std::string& status, const std::string& field) {
  auto at = status.find(field + ":");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

TEST(RunCaptured, WorksWithSigchldIgnoredAndGivesTheChildACleanSignalState) {
  ScopedDisposition no_sigchld(SIGCHLD, SIG_IGN);
  ScopedDisposition no_sigpipe(SIGPIPE, SIG_IGN);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);

  // With SIGCHLD ignored the kernel reaps ordinary children itself; the status must survive.
  EXPECT_EQ(run_ok(shell("exit 7")).exit_code, 7);

  ChildSpec spec;
  spec.argv = {"cat", "/proc/self/status"};
  auto status = run_ok(spec).out;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  const std::uint64_t pipe_bit = 1ull << (SIGPIPE - 1), chld_bit = 1ull << (SIGCHLD - 1);
  EXPECT_EQ(status_mask(status, "SigIgn") & (pipe_bit | chld_bit), 0u) << status;
  EXPECT_EQ(status_mask(status, "SigBlk"), 0u) << status;
}

TEST(RunCaptured, ChildLeadsItsOwnProcessGroupAndInheritsNoStrayDescriptor) {
  ChildSpec spec;
  spec.argv = {"cat", "/proc/self/stat"};
  auto stat = run_ok(spec).out;
  // "<pid> (<name>) <state> <ppid> <pgrp> ..."
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, stat.substr(0, stat.find(' '))) << stat;

  // A descriptor someone opened without close-on-exec must not reach the child either.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto probe =
      shell("test -e /proc/self/fd/$1 && echo leaked || echo clean", {std::to_string(stray)});
  EXPECT_EQ(run_ok(probe).out, "clean\n");
  ::close(stray);
}

TEST(RunCaptured, TwoThreadsRunChildrenAtOnce) {
  auto worker = [](int tag, std::string& failure) {
    for (int i = 0; i < 20 && failure.empty(); ++i) {
      auto expected = std::to_string(tag) + "-" + std::to_string(i);
      auto spec = shell("cat; printf %s \"$1\" >&2", {expected});
      spec.stdin_data = expected;
      spec.timeout = 30s;
      auto result = run_captured(spec);
      if (!result || result->out != expected || result->err != expected || result->exit_code != 0) {
        failure = "run " + expected + " went wrong";
      }
    }
  };
  std::string failure_a, failure_b;
  std::thread a(worker, 1, std::ref(failure_a));
  std::thread b(worker, 2, std::ref(failure_b));
  a.join();
  b.join();
  EXPECT_EQ(failure_a, "");
  EXPECT_EQ(failure_b, "");
}

TEST(RunInherited, SharesOurOutputAndKeepsStdinAndTheLimit) {
  TempDir dir;
  auto capture = dir / "stdout";
  int saved = ::dup(1);
  int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::dup2(file, 1);
  ::close(file);
  auto spec = shell("cat; exit 4");
  spec.stdin_data = "inherited\n";
  auto result = run_inherited(spec);
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 4);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(read_file(capture), "inherited\n");

  auto slow = shell("sleep 30");
  slow.timeout = 200ms;
  auto limited = run_inherited(slow);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->timed_out);
}

TEST(SpawnDetached, RunsInItsOwnSessionWithNullStdioAndLeavesNoZombie) {
  TempDir dir;
  auto pid_file = dir / "pid";
  // Written under another name and renamed, so the test never reads half a line.
  auto spec =
      shell("echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; exec sleep 30", {pid_file.string()});
  auto pid = spawn_detached(spec);
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file); }));
  EXPECT_EQ(pid_from_file(pid_file), *pid);

  // The intermediate child is reaped and the grandchild is not ours: nothing left to wait for.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG | __WALL), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(is_process_alive(*pid));
  auto info = read_process(*pid);
  ASSERT_TRUE(info);
  EXPECT_NE(info->parent_pid, current_pid());
  EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), ::getsid(0));

  ASSERT_TRUE(
      wait_until([&] { return read_process(*pid).value_or(ProcessInfo{}).name == "sleep"; }));
  // Only stdio, all /dev/null. (sleep opens locale files for a moment after it starts, so
  // the listing is taken once it has settled; a leaked descriptor never goes away.)
  const auto fd_dir = "/proc/" + std::to_string(*pid) + "/fd";
  auto open_fds = [&] {
    std::set<std::string> fds;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
      fds.insert(entry.path().filename().string());
    }
    return fds;
  };
  const std::set<std::string> stdio{"0", "1", "2"};
  EXPECT_TRUE(wait_until([&] { return open_fds() == stdio; }, 3s));
  for (const auto& fd : stdio) {
    EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "/" + fd), "/dev/null") << fd;
  }

  EXPECT_TRUE(terminate_process(*pid));
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(*pid); }));
}

TEST(SpawnDetached, FailureInTheGrandchildIsReported) {
  auto spec = shell("true");
  spec.cwd = "/nonexistent/yav-platform";
  auto result = spawn_detached(spec);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SpawnErrorKind::Failed);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG | __WALL), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace yav::platform
