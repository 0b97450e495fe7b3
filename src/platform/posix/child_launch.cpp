// Built without sanitizers and without stack protector (see CMakeLists.txt): everything here
// runs, or may run, in a process that shares the caller's memory and the TLS of the caller's
// thread. libc's wrappers would write `errno`, which belongs to that thread, and instrumented
// code would keep a sanitizer's books on a stack it does not know. So nothing here calls a
// library function: system calls are made directly, and the test of this object's undefined
// symbols keeps it so.
#include "platform/posix/child_launch.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>

namespace yav::platform::launch {
namespace {

// ---------------------------------------------------------------------------------------------
// System calls

#if defined(__x86_64__)
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
#error "the child launcher makes its system calls directly: add this architecture's"
#endif

// A failed call's error number (the kernel returns it negated), 0 after success.
int sys_error(long ret) noexcept {
  return ret < 0 && ret > -4096 ? static_cast<int>(-ret) : 0;
}

// A call interrupted by a signal is made again.
template <typename... Args>
long sys_retry(long n, Args... args) noexcept {
  long ret;
  while ((ret = sys(n, static_cast<long>(args)...)) == -EINTR) {
  }
  return ret;
}

[[noreturn]] void sys_exit(int status) noexcept {
  for (;;) sys(SYS_exit, status);
}

// Starts `entry(arg)` as a new process (or thread of control) on `stack_top`, `clone` made
// directly: libc's wrapper would write errno on failure. The new one calls `entry` and exits
// with what it returns. `parent_tid`, with CLONE_PARENT_SETTID, gets its pid before it runs.
// Its pid, or a negated errno.
long clone_on(unsigned long flags, void* stack_top, int* parent_tid, int (*entry)(void*),
              void* arg) noexcept {
  auto top = reinterpret_cast<std::uintptr_t>(stack_top) & ~std::uintptr_t{15};
#if defined(__x86_64__)
  // The new process pops `entry` and `arg` off its stack; the call leaves it aligned as the
  // ABI wants.
  void** slots = reinterpret_cast<void**>(top) - 2;
  slots[0] = reinterpret_cast<void*>(entry);
  slots[1] = arg;
  long ret;
  register long r10 asm("r10") = 0;  // child_tid
  register long r8 asm("r8") = 0;    // tls
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "popq %%rax\n\t"
      "popq %%rdi\n\t"
      "callq *%%rax\n\t"
      "movl %%eax, %%edi\n\t"
      "movl %[exit], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:"
      : "=a"(ret)
      : "0"(static_cast<long>(SYS_clone)), "D"(flags), "S"(slots), "d"(parent_tid), "r"(r10),
        "r"(r8), [exit] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = SYS_clone;
  register long x0 asm("x0") = static_cast<long>(flags);
  register long x1 asm("x1") = static_cast<long>(top);
  register long x2 asm("x2") = reinterpret_cast<long>(parent_tid);
  register long x3 asm("x3") = 0;  // tls
  register long x4 asm("x4") = 0;  // child_tid
  register long x9 asm("x9") = reinterpret_cast<long>(entry);
  register long x10 asm("x10") = reinterpret_cast<long>(arg);
  asm volatile(
      "svc 0\n\t"
      "cbnz x0, 1f\n\t"
      "mov x29, xzr\n\t"
      "mov x0, x10\n\t"
      "blr x9\n\t"
      "mov x8, %[exit]\n\t"
      "svc 0\n\t"
      "1:"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x9), "r"(x10), [exit] "i"(SYS_exit)
      : "x30", "memory");
  return x0;
#endif
}

// The kernel's own sigaction record (not libc's, whose mask is larger).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

void send_report(int fd, Report what, int value) noexcept {
  ReportRecord record{static_cast<std::int32_t>(what), value};
  sys_retry(SYS_write, fd, reinterpret_cast<long>(&record), sizeof record);
}

void set_default_disposition(int sig) noexcept {
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
}

// ---------------------------------------------------------------------------------------------
// Descriptors

// close_range(), or one close() at a time where the kernel lacks it (before Linux 5.9).
void close_fds(unsigned from, unsigned to) noexcept {
  if (sys(SYS_close_range, from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd < 65536; ++fd) sys(SYS_close, fd);
}

// Closes every descriptor from 3 up except `keep_low` and `keep_high` (in that order; -1 for
// none). No initializer_list: its code would be shared with instrumented objects.
void close_all_but(int keep_low, int keep_high = -1) noexcept {
  unsigned from = 3;
  const int keep[2] = {keep_low, keep_high};
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) close_fds(from, fd - 1u);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_fds(from, ~0u);
}

// ---------------------------------------------------------------------------------------------
// The child, up to its exec

// Runs in the new process, up to exec, in memory it shares with the process that started it:
// nothing written but its own stack.
[[noreturn]] void exec_child(const ExecPlan& plan) noexcept {
  // Start from a clean signal state: a handler of ours must never run here, and our blocked
  // set and an ignored SIGPIPE or SIGCHLD would pass through exec and break the child's own
  // pipes and waits. Every signal is still blocked (see `start_blocked`).
  for (int sig = 1; sig < 65; ++sig) {
    KernelSigaction old{};
    if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), sizeof old.mask) != 0) {
      continue;
    }
    const bool caught = old.handler != SIG_DFL && old.handler != SIG_IGN;
    if (caught || sig == SIGPIPE || sig == SIGCHLD) set_default_disposition(sig);
  }
  const std::uint64_t none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);

  if (plan.own_group) {
    if (const int err = sys_error(sys(SYS_setpgid, 0, 0))) {
      send_report(plan.report_fd, Report::Setup, err);
      sys_exit(127);
    }
  }
  const int sources[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0) continue;
    if (const int err = sys_error(sys(SYS_dup3, sources[target], target, 0))) {
      send_report(plan.report_fd, Report::Setup, err);
      sys_exit(127);
    }
  }
  if (plan.cwd != nullptr) {
    if (const int err = sys_error(sys(SYS_chdir, reinterpret_cast<long>(plan.cwd)))) {
      send_report(plan.report_fd, Report::Chdir, err);
      sys_exit(127);
    }
  }
  // Descriptors that someone else opened without close-on-exec must not leak into the child.
  // Marking them close-on-exec needs Linux 5.11; before it they are closed here, all but the
  // report pipe, which the exec closes.
  if (sys(SYS_close_range, 3, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */) != 0) {
    close_all_but(plan.report_fd);
  }
  const long ret = sys(SYS_execve, reinterpret_cast<long>(plan.program),
                       reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
  send_report(plan.report_fd, Report::Exec, sys_error(ret));
  sys_exit(127);
}

int exec_entry(void* plan) noexcept {
  exec_child(*static_cast<const ExecPlan*>(plan));
}

// Starts the child on `stack_top` and waits until it has exec'd or ended. Its pid, written
// to `pid_slot` as well before it runs, or a negated errno.
long start_child(const ExecPlan& plan, void* stack_top, int* pid_slot) noexcept {
  const unsigned long parent_settid = pid_slot != nullptr ? CLONE_PARENT_SETTID : 0;
  return clone_on(CLONE_VM | CLONE_VFORK | SIGCHLD | parent_settid, stack_top, pid_slot, exec_entry,
                  const_cast<ExecPlan*>(&plan));
}

// Starts `entry(arg)` sharing our memory, with every signal blocked in it (so that no handler
// of ours runs there before it sets its own signal state): blocked in this thread for the
// moment of the start, which the new process inherits. libc's sigfillset() would leave two
// signals of its own out, so the mask is set here whole.
long start_blocked(unsigned long flags, void* stack_top, int (*entry)(void*), void* arg) noexcept {
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old),
      sizeof old);
  const long pid = clone_on(CLONE_VM | flags, stack_top, nullptr, entry, arg);
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&old), 0, sizeof old);
  return pid;
}

// ---------------------------------------------------------------------------------------------
// The supervisor

// Waits until the child ends. The caller closes its end of the control pipe only once the
// child has ended, so seeing it closed first means the caller died (or gave up on the child):
// nobody will read what the child writes or wait for it, so its group is asked to end, then
// made to. Without pidfds (before Linux 5.3) the child is left to finish on its own.
void wait_for_child_or_caller(int child, int control_read) noexcept {
  const long pidfd = sys(SYS_pidfd_open, child, 0);
  if (pidfd < 0) return;
  pollfd fds[2] = {{static_cast<int>(pidfd), POLLIN, 0}, {control_read, POLLIN, 0}};
  bool caller_gone = false;
  for (;;) {
    const timespec two_seconds{2, 0};
    const long n = sys(SYS_ppoll, reinterpret_cast<long>(fds), 2,
                       caller_gone ? reinterpret_cast<long>(&two_seconds) : 0, 0, 0);
    if (n == -EINTR) continue;
    if (n < 0 || fds[0].revents != 0) break;
    if (n == 0) {
      sys(SYS_kill, -child, SIGKILL);
      sys(SYS_kill, child, SIGKILL);
      continue;
    }
    if (fds[1].revents != 0) {
      caller_gone = true;
      fds[1].fd = -1;
      sys(SYS_kill, -child, SIGTERM);
      sys(SYS_kill, child, SIGTERM);
    }
  }
  sys(SYS_close, pidfd);
}

// The supervisor: a process of ours that never execs. It exists because a process that
// ignores SIGCHLD has its exec'd children reaped by the kernel, exit status and all; created
// with exit signal 0 and never exec'ing, the supervisor is exempt, and it waits for the child
// with SIGCHLD at its default. It keeps the ended child unreaped (so its pid, which is also
// its process group id, cannot be reused) until the caller closes the control pipe. It reads
// the caller's memory only until the child has exec'd, which the caller waits for; its stack
// is the caller's to free once it has been reaped.
int run_supervisor(void* arg) noexcept {
  auto& start = *static_cast<SupervisorStart*>(arg);
  // Started with every signal blocked, and they stay so: SIGKILL still ends it, and a write
  // to a pipe whose reader went fails with EPIPE instead.
  set_default_disposition(SIGCHLD);
  // Out of the caller's process group before the child exists: a SIGKILL sent to that group
  // (a time limit's kill of the caller and all it runs) must leave the supervisor alive to
  // see its caller gone and end the child, which has a group of its own. Should this fail,
  // the child is still started and supervised as before.
  sys(SYS_setpgid, 0, 0);
  const int status_write = start.pipes.status_write;
  const int control_read = start.pipes.control_read;
  const long started = start_child(*start.plan, start.child_stack, &start.child_pid);
  if (started < 0) {
    send_report(start.pipes.start_write, Report::Setup, sys_error(started));
    sys_exit(1);
  }
  const int child = static_cast<int>(started);
  send_report(start.pipes.start_write, Report::Pid, child);
  // Hold on to nothing else: a pipe end of another thread's child kept open here would keep
  // that child from ever seeing the end of its input. Closing the start pipe lets the caller
  // go on; nothing of its memory is read after this.
  const int low = status_write < control_read ? status_write : control_read;
  const int high = status_write < control_read ? control_read : status_write;
  close_all_but(low, high);

  wait_for_child_or_caller(child, control_read);
  siginfo_t info;
  info.si_code = 0;
  info.si_status = 0;
  sys_retry(SYS_waitid, P_PID, child, reinterpret_cast<long>(&info), WEXITED | WNOWAIT, 0);
  if (info.si_code == CLD_EXITED) {
    send_report(status_write, Report::Exited, info.si_status);
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    send_report(status_write, Report::Signaled, info.si_status);
  }
  char byte;
  sys_retry(SYS_read, control_read, reinterpret_cast<long>(&byte), 1);
  int ignored = 0;
  sys_retry(SYS_wait4, child, reinterpret_cast<long>(&ignored), __WALL, 0);
  return 0;
}

// The middle of a detached start: a new session, the child, then gone. The child is not a
// session leader, so it can never acquire a controlling terminal, and its parent becomes init
// (or the nearest subreaper), which reaps it; hence the ordinary exit signal.
int run_middle(void* arg) noexcept {
  const auto& start = *static_cast<const DetachedStart*>(arg);
  const ExecPlan& plan = *start.plan;
  if (const int err = sys_error(sys(SYS_setsid))) {
    send_report(plan.report_fd, Report::Setup, err);
    return 1;
  }
  const long child = start_child(plan, start.child_stack, nullptr);
  if (child < 0) {
    send_report(plan.report_fd, Report::Setup, sys_error(child));
    return 1;
  }
  send_report(plan.report_fd, Report::Pid, static_cast<int>(child));
  return 0;
}

}  // namespace

long start_supervisor(SupervisorStart& start, void* stack_top) noexcept {
  // Exit signal 0: the caller reaps it even when it ignores SIGCHLD.
  return start_blocked(0, stack_top, run_supervisor, &start);
}

long start_middle(const DetachedStart& start, void* stack_top) noexcept {
  // The caller waits until the middle has ended; exit signal 0 again.
  return start_blocked(CLONE_VFORK, stack_top, run_middle, const_cast<DetachedStart*>(&start));
}

}  // namespace yav::platform::launch
