// A captured run that goes wrong on our side or in the kernel under it: an allocation that
// fails while the output is collected, an exec that never returns (held to the time limit or
// given up), a kernel without close_range's close-on-exec marking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/child.h"
#include "platform/support/child_support_posix.h"
#include "platform/support/test_support.h"

// Allocations of this thread above this many bytes fail while it is set: the seam through
// which a test makes collecting a child's output run out of memory. Every other allocation of
// the test program goes through as usual.
namespace {
thread_local std::size_t fail_above = 0;
}

void* operator new(std::size_t size) {
  if (fail_above != 0 && size > fail_above) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC cannot see that this replaced new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace yav::platform {
namespace {

using namespace std::chrono_literals;
using testing::pid_from_file;
using testing::read_file;
using testing::shell;
using testing::TempDir;
using testing::wait_until;

// True when this process has no child at all, running or unreaped, whatever its exit signal.
bool has_no_child() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) < 0 && errno == ECHILD;
}

TEST(RunCaptured, AnAllocationThatFailsWhileCollectingLeavesNothingRunning) {
  // The child prints 8 MB, far past what may be allocated, then lives on unless it is ended.
  TempDir dir;
  auto spec = shell("echo $$ > \"$1\"; head -c 8000000 /dev/zero; exec sleep 600",
                    {(dir / "pid").string()});
  ASSERT_TRUE(has_no_child());
  fail_above = std::size_t{2} << 20;
  EXPECT_THROW((void)run_captured(spec), std::bad_alloc);
  fail_above = 0;

  // Its supervisor ran on memory that the exception gave back: it must have been reaped
  // before (nothing of ours left, not even a zombie, so nothing can write there), and the
  // child ended and reaped, not left to init.
  EXPECT_TRUE(has_no_child());
  const std::uint32_t child = pid_from_file(dir / "pid");
  ASSERT_NE(child, 0u);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
}

// Runs `body` in a forked process under a seccomp filter that answers the system call `nr`
// with `action`; its exit status (0 when all was well), or none when the filter cannot be
// set here. A process stuck for a minute is ended with its group and counts as a failure.
std::optional<int> under_filter(long nr, std::uint32_t action, bool (*body)()) {
  int ready[2];
  if (::pipe(ready) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // so that what it leaves stuck can be ended with it
    ::close(ready[0]);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    const unsigned flags = action == SECCOMP_RET_USER_NOTIF ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    const char set = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                             ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program) >= 0
                         ? 1
                         : 0;
    (void)!::write(ready[1], &set, 1);
    if (!set) ::_exit(0);
    ::_exit(body() ? 0 : 1);
  }
  ::close(ready[1]);
  char set = 0;
  const bool filtered = ::read(ready[0], &set, 1) == 1 && set == 1;
  ::close(ready[0]);
  int status = 0;
  const bool ended =
      wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(1));
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return 2;
  }
  if (!filtered) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(RunCaptured, AChildThatNeverGetsThroughItsExecIsHeldToTheTimeLimit) {
  // Every exec waits on a listener that never answers.
  auto result = under_filter(SYS_execve, SECCOMP_RET_USER_NOTIF, [] {
    ChildSpec spec;
    spec.argv = {"/bin/true"};
    spec.timeout = 300ms;
    auto run = run_captured(spec);
    return run && run->timed_out && !run->success();
  });
  if (!result) GTEST_SKIP() << "seccomp filters cannot be set here";
  EXPECT_EQ(*result, 0);
}

TEST(RunCaptured, AChildThatNeverGetsThroughItsExecEndsWhenItsCallerGivesUp) {
  // No time limit: only the caller's word ends the wait for the exec.
  auto result = under_filter(SYS_execve, SECCOMP_RET_USER_NOTIF, [] {
    const std::atomic<bool> give_up{true};
    ChildSpec spec;
    spec.argv = {"/bin/true"};
    spec.give_up = &give_up;
    auto run = run_captured(spec);
    return run && run->timed_out && !run->success();
  });
  if (!result) GTEST_SKIP() << "seccomp filters cannot be set here";
  EXPECT_EQ(*result, 0);
}

TEST(RunCaptured, WithoutCloseOnExecMarkingStrayDescriptorsAreStillKeptFromTheChild) {
  // A kernel before 5.11 refuses close_range's close-on-exec flag (and before 5.9 the call).
  auto result = under_filter(SYS_close_range, SECCOMP_RET_ERRNO | ENOSYS, [] {
    const int stray = ::open("/dev/null", O_RDONLY);
    if (stray < 0) return false;
    auto probe =
        shell("test -e /proc/self/fd/$1 && echo leaked || echo clean", {std::to_string(stray)});
    auto run = run_captured(probe);
    return run && run->success() && run->out == "clean\n";
  });
  if (!result) GTEST_SKIP() << "seccomp filters cannot be set here";
  EXPECT_EQ(*result, 0);
}

}  // namespace
}  // namespace yav::platform
