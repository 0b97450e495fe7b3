#include "platform/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/deadline.h"
#include "platform/fd.h"
#include "platform/process.h"

extern char** environ;

namespace yav::platform {
namespace {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// ---------------------------------------------------------------------------------------------
// Descriptors

// Moves a descriptor above 0..2, so that laying out the child's stdio with dup2() can never
// overwrite a descriptor still needed (possible when our own stdio was closed).
UniqueFd above_stdio(UniqueFd fd) {
  if (!fd || fd.get() > 2) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

tl::expected<Pipe, SpawnError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return tl::unexpected(SpawnError{SpawnErrorKind::Failed, "pipe: " + errno_text(errno)});
  }
  Pipe pipe{above_stdio(UniqueFd(fds[0])), above_stdio(UniqueFd(fds[1]))};
  if (!pipe.read || !pipe.write) {
    return tl::unexpected(SpawnError{SpawnErrorKind::Failed, "pipe: " + errno_text(errno)});
  }
  return pipe;
}

tl::expected<UniqueFd, SpawnError> open_dev_null(int flags) {
  UniqueFd fd = above_stdio(UniqueFd(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd) {
    return tl::unexpected(SpawnError{SpawnErrorKind::Failed, "/dev/null: " + errno_text(errno)});
  }
  return fd;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// ---------------------------------------------------------------------------------------------
// What the child reports back through its close-on-exec pipe. Each record is one write of
// 8 bytes (below PIPE_BUF, so records from two processes never interleave).

enum class Report : std::int32_t {
  Chdir = 1,
  Exec = 2,
  Setup = 3,
  Pid = 4,
  Exited = 5,
  Signaled = 6
};

struct ReportRecord {
  std::int32_t what;
  std::int32_t value;
};

// ---------------------------------------------------------------------------------------------
// System calls for the processes that share our memory
//
// The supervisor and the child are started sharing this process's memory (see `start_in`),
// which spares copying our page tables and every copy-on-write fault after: a fork of a
// process holding a few megabytes costs more than the exec that follows. Until its exec or
// exit such a process makes its system calls directly. libc's wrappers would write `errno`,
// which belongs to the thread that started it, and that thread may be running.

#if defined(__x86_64__)
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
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
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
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
// Elsewhere libc's generic wrapper; it writes errno only when a call fails.
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  const long ret = ::syscall(n, a, b, c, d, e);
  return ret < 0 ? -errno : ret;
}
#endif

// A failed call's error number (the kernel returns it negated), 0 after success.
inline int sys_error(long ret) noexcept {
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

// Reads every record until the pipe closes, which happens once every process holding the
// write end has exec'd or exited.
std::vector<ReportRecord> read_reports(int fd) {
  std::vector<ReportRecord> records;
  std::string bytes;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at + sizeof(ReportRecord) <= bytes.size(); at += sizeof(ReportRecord)) {
    ReportRecord record;
    std::memcpy(&record, bytes.data() + at, sizeof record);
    records.push_back(record);
  }
  return records;
}

// ---------------------------------------------------------------------------------------------
// The prepared command: everything the child needs, built before the fork, because between
// fork and exec only async-signal-safe calls are allowed (no allocation).

struct Command {
  std::string program;  // what execve() gets
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execvp()'s search: each PATH entry in turn, an empty entry meaning the current directory.
std::optional<std::filesystem::path> search_path(const std::string& name,
                                                 const std::optional<std::string>& path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string_view dirs = path_value ? std::string_view(*path_value) : "/bin:/usr/bin";
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? name : fmt::format("{}/{}", dir, name);
    if (is_executable_file(candidate)) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(candidate, ec);
      return ec ? std::filesystem::path(candidate) : absolute;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

tl::expected<Command, SpawnError> prepare(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) {
    return tl::unexpected(SpawnError{SpawnErrorKind::Failed, "no program to run"});
  }
  Command command;
  command.args = spec.argv;

  if (!spec.clear_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      command.env.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return tl::unexpected(SpawnError{
          SpawnErrorKind::Failed, fmt::format("invalid environment variable name '{}'", name)});
    }
    std::erase_if(command.env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (value) command.env.push_back(name + "=" + *value);
  }

  const std::string& name = command.args[0];
  if (name.find('/') != std::string::npos) {
    // A path is run as given (relative to the child's working directory, as execvp() does).
    command.program = name;
  } else {
    // The child's PATH decides, so a caller that puts a folder first on PATH finds its tools.
    auto found = search_path(name, env_value(command.env, "PATH"));
    if (!found) {
      return tl::unexpected(
          SpawnError{SpawnErrorKind::NotFound, fmt::format("{}: {}", name, errno_text(ENOENT))});
    }
    command.program = found->string();
  }
  if (spec.cwd) command.cwd = spec.cwd->string();

  for (auto& arg : command.args) command.argv.push_back(arg.data());
  command.argv.push_back(nullptr);
  for (auto& entry : command.env) command.envp.push_back(entry.data());
  command.envp.push_back(nullptr);
  return command;
}

SpawnError error_from_report(const ChildSpec& spec, const ReportRecord& record) {
  const std::string& name = spec.argv[0];
  switch (static_cast<Report>(record.what)) {
    case Report::Exec:
      return SpawnError{record.value == ENOENT ? SpawnErrorKind::NotFound : SpawnErrorKind::Failed,
                        fmt::format("{}: {}", name, errno_text(record.value))};
    case Report::Chdir:
      return SpawnError{
          SpawnErrorKind::Failed,
          fmt::format("{}: cannot enter {}: {}", name,
                      spec.cwd ? spec.cwd->string() : std::string(), errno_text(record.value))};
    default:
      return SpawnError{SpawnErrorKind::Failed,
                        fmt::format("{}: cannot start: {}", name, errno_text(record.value))};
  }
}

// ---------------------------------------------------------------------------------------------
// Fork and exec

void set_default_disposition(int sig) noexcept {
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
}

struct ExecPlan {
  const Command* command = nullptr;
  int stdin_fd = -1;  // -1: inherit ours; else above 2
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool own_group = false;
  int report_fd = -1;
};

// Runs in the new process, up to exec, in memory it shares with the process that started it:
// direct system calls only, and nothing written but its own stack.
[[noreturn]] void exec_child(const ExecPlan& plan) noexcept {
  // Start from a clean signal state: a handler of ours must never run here, and our blocked
  // set and an ignored SIGPIPE or SIGCHLD would pass through exec and break the child's own
  // pipes and waits. Every signal is still blocked (see `start_in`).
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
  const Command& command = *plan.command;
  if (command.cwd) {
    if (const int err = sys_error(sys(SYS_chdir, reinterpret_cast<long>(command.cwd->c_str())))) {
      send_report(plan.report_fd, Report::Chdir, err);
      sys_exit(127);
    }
  }
  // Descriptors that someone else opened without close-on-exec must not leak into the child.
  sys(SYS_close_range, 3, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */);
  const long ret = sys(SYS_execve, reinterpret_cast<long>(command.program.c_str()),
                       reinterpret_cast<long>(command.argv.data()),
                       reinterpret_cast<long>(command.envp.data()));
  send_report(plan.report_fd, Report::Exec, sys_error(ret));
  sys_exit(127);
}

// close_range(), or one close() at a time where the kernel lacks it.
void close_fds(unsigned from, unsigned to) noexcept {
  if (sys(SYS_close_range, from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd < 65536; ++fd) sys(SYS_close, fd);
}

// Closes every descriptor from 3 up except those in `keep` (sorted ascending).
void close_all_but(std::initializer_list<int> keep) noexcept {
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) close_fds(from, fd - 1u);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_fds(from, ~0u);
}

// The stacks of a supervisor (or the middle of a detached start) and of the child it starts,
// which runs while its starter waits for its exec. Freed only once the supervisor is reaped.
class ChildStacks {
 public:
  static constexpr std::size_t kEach = std::size_t{64} << 10;
  static constexpr std::size_t kGuard = 4096;

  ChildStacks() {
    void* at = ::mmap(nullptr, kGuard + 2 * kEach, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;
    base_ = static_cast<char*>(at);
    ::mprotect(base_, kGuard, PROT_NONE);  // a runaway stack faults instead of writing on
  }
  ~ChildStacks() {
    if (base_ != nullptr) ::munmap(base_, kGuard + 2 * kEach);
  }
  ChildStacks(const ChildStacks&) = delete;
  ChildStacks& operator=(const ChildStacks&) = delete;

  explicit operator bool() const { return base_ != nullptr; }
  void* starter_top() const { return base_ + kGuard + 2 * kEach; }
  void* child_top() const { return base_ + kGuard + kEach; }

 private:
  char* base_ = nullptr;
};

// Starts `entry(arg)` as a new process sharing our memory, on `stack_top`, with every signal
// blocked (so that no handler of ours runs there before it sets its own signal state). -1
// with errno on failure.
pid_t start_in(int (*entry)(void*), void* stack_top, int flags, void* arg) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(entry, stack_top, CLONE_VM | flags, arg);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

int exec_entry(void* plan) {
  exec_child(*static_cast<const ExecPlan*>(plan));
}

// Starts the child on `stack_top` and waits until it has exec'd or ended. libc's clone()
// writes errno only when it fails, and the one who reads the failure is our own report.
pid_t start_child(const ExecPlan& plan, void* stack_top) noexcept {
  return ::clone(exec_entry, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD,
                 const_cast<ExecPlan*>(&plan));
}

// Reaps a process of ours, blocking; its wait status, or -1.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The pipes between the caller and the supervisor of one child.
struct SupervisorPipes {
  int start_write;   // the child's pid, then exec failures; closed once the child has exec'd
  int status_write;  // how the child ended
  int control_read;  // closed by the caller when it is done with the child
};

// Waits until the child ends. The caller closes its end of the control pipe only once the
// child has ended, so seeing it closed first means the caller died: nobody will read what the
// child writes or wait for it, so its group is asked to end, then made to. Without pidfds
// (before Linux 5.3) the child is left to finish on its own.
void wait_for_child_or_caller(pid_t child, int control_read) noexcept {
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

// What a supervisor is started with; it lives in the caller's frame until the supervisor is
// reaped.
struct SupervisorStart {
  const ExecPlan* plan;
  SupervisorPipes pipes;
  void* child_stack;
};

// The supervisor: a process of ours that never execs. It exists because a process that
// ignores SIGCHLD has its exec'd children reaped by the kernel, exit status and all; created
// with exit signal 0 and never exec'ing, the supervisor is exempt, and it waits for the child
// with SIGCHLD at its default. It keeps the ended child unreaped (so its pid, which is also
// its process group id, cannot be reused) until the caller closes the control pipe. It shares
// our memory (see `start_in`) and reads the plan only until the child has exec'd, which the
// caller waits for.
int run_supervisor(void* arg) noexcept {
  const auto& start = *static_cast<const SupervisorStart*>(arg);
  // Started with every signal blocked, and they stay so: SIGKILL still ends it.
  set_default_disposition(SIGCHLD);
  const int status_write = start.pipes.status_write;
  const int control_read = start.pipes.control_read;
  const pid_t child = start_child(*start.plan, start.child_stack);
  if (child < 0) {
    send_report(start.pipes.start_write, Report::Setup, EAGAIN);
    sys_exit(1);
  }
  send_report(start.pipes.start_write, Report::Pid, child);
  // Hold on to nothing else: a pipe end of another thread's child kept open here would keep
  // that child from ever seeing the end of its input. Closing the start pipe lets the caller
  // go on; nothing of its memory is read after this.
  const int low = status_write < control_read ? status_write : control_read;
  const int high = status_write < control_read ? control_read : status_write;
  close_all_but({low, high});

  wait_for_child_or_caller(child, control_read);
  siginfo_t info{};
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
  sys_exit(0);
}

// Blocks SIGPIPE in this thread while we write a child's stdin, so a child that stops reading
// shows as EPIPE instead of killing us, whatever the process's own SIGPIPE setting is.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// Reads what is there now, keeping at most `limit` bytes in `into` and dropping the rest
// (`capped` then turns true); false once the pipe has closed (or failed).
bool drain(int fd, std::string& into, std::size_t limit, bool& capped) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      const std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buffer, std::min(got, room));
      if (got > room) capped = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// A started child, its supervisor and the caller's ends of their pipes.
struct Running {
  pid_t supervisor = -1;
  pid_t pid = -1;
  UniqueFd status_read;
  UniqueFd control_write;
  UniqueFd stdin_write;  // none when stdin is /dev/null
  UniqueFd stdout_read;  // none when not captured
  UniqueFd stderr_read;
};

// Reads the supervisor's word on how the child ended (blocking); false when the supervisor
// went away without one.
bool read_status(int fd, ChildResult& result) {
  ReportRecord record{};
  ssize_t n;
  while ((n = ::read(fd, &record, sizeof record)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof record)) return false;
  if (static_cast<Report>(record.what) == Report::Exited) {
    result.exit_code = record.value;
    result.term_signal = 0;
  } else {
    result.exit_code = -1;
    result.term_signal = record.value;
  }
  return true;
}

// Feeds stdin, collects output and waits for the child, all in one poll loop so that no pipe
// can fill up and stall either side. On the deadline the child's whole group is killed.
ChildResult supervise(Running& child, const std::string& input, Deadline deadline,
                      std::size_t output_limit) {
  ChildResult result;
  std::optional<SigpipeBlock> sigpipe_block;
  if (child.stdin_write) {
    sigpipe_block.emplace();
    set_nonblocking(child.stdin_write.get());
  }
  if (child.stdout_read) set_nonblocking(child.stdout_read.get());
  if (child.stderr_read) set_nonblocking(child.stderr_read.get());

  std::size_t written = 0;
  bool exited = false;
  bool limit_hit = false;

  while (!(exited && !child.stdout_read && !child.stderr_read)) {
    if (deadline_passed(deadline)) {
      limit_hit = true;
      break;
    }
    pollfd fds[4];
    int count = 0;
    int in_at = -1, out_at = -1, err_at = -1, status_at = -1;
    if (child.stdin_write) {
      in_at = count;
      fds[count++] = {child.stdin_write.get(), POLLOUT, 0};
    }
    if (child.stdout_read) {
      out_at = count;
      fds[count++] = {child.stdout_read.get(), POLLIN, 0};
    }
    if (child.stderr_read) {
      err_at = count;
      fds[count++] = {child.stderr_read.get(), POLLIN, 0};
    }
    if (!exited) {
      status_at = count;
      fds[count++] = {child.status_read.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, static_cast<nfds_t>(count), poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!exited) result.wait_error = std::strerror(errno);
      break;  // only with a broken descriptor; the clean-up below still runs
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      while (written < input.size()) {
        ssize_t n =
            ::write(child.stdin_write.get(), input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result.input_error = std::strerror(errno);
            written = input.size();  // reader gone
          }
          break;
        }
      }
      if (written >= input.size()) child.stdin_write.reset();
    }
    if (out_at >= 0 && fds[out_at].revents != 0 &&
        !drain(child.stdout_read.get(), result.out, output_limit, result.out_capped)) {
      child.stdout_read.reset();
    }
    if (err_at >= 0 && fds[err_at].revents != 0 &&
        !drain(child.stderr_read.get(), result.err, output_limit, result.err_capped)) {
      child.stderr_read.reset();
    }
    if (status_at >= 0 && fds[status_at].revents != 0) {
      // Without a status the supervisor itself was killed; the child's end is unknown.
      if (!read_status(child.status_read.get(), result)) {
        result.wait_error = "the child's supervisor ended without reporting how the child ended";
      }
      exited = true;
    }
  }

  child.stdin_write.reset();
  child.stdout_read.reset();
  child.stderr_read.reset();
  if (limit_hit) {
    // The group outlived the limit: the child itself, or processes it left holding our pipes.
    // The child is still unreaped, so its group id cannot belong to anyone else yet.
    ::kill(-child.pid, SIGKILL);
    if (!exited) {
      ::kill(child.pid, SIGKILL);  // in case it left its group
      read_status(child.status_read.get(), result);
    }
  }
  child.control_write.reset();
  reap(child.supervisor);
  result.timed_out = limit_hit && !exited;
  return result;
}

// What the middle of a detached start is started with.
struct DetachedStart {
  const ExecPlan* plan;
  void* child_stack;
};

// The middle of a detached start: a new session, the child, then gone. The child is not a
// session leader, so it can never acquire a controlling terminal, and its parent becomes init
// (or the nearest subreaper), which reaps it; hence the ordinary exit signal.
int run_middle(void* arg) noexcept {
  const auto& start = *static_cast<const DetachedStart*>(arg);
  const ExecPlan& plan = *start.plan;
  if (const int err = sys_error(sys(SYS_setsid))) {
    send_report(plan.report_fd, Report::Setup, err);
    sys_exit(1);
  }
  const pid_t child = start_child(plan, start.child_stack);
  if (child < 0) {
    send_report(plan.report_fd, Report::Setup, EAGAIN);
    sys_exit(1);
  }
  send_report(plan.report_fd, Report::Pid, child);
  sys_exit(0);
}

enum class Output { Capture, Inherit };

tl::expected<ChildResult, SpawnError> run(const ChildSpec& spec, Output output) {
  auto command = prepare(spec);
  if (!command) return tl::unexpected(command.error());

  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  UniqueFd null_in;
  if (spec.stdin_data) {
    auto pipe = make_pipe();
    if (!pipe) return tl::unexpected(pipe.error());
    in_pipe = std::move(*pipe);
  } else {
    auto null = open_dev_null(O_RDONLY);
    if (!null) return tl::unexpected(null.error());
    null_in = std::move(*null);
  }
  if (output == Output::Capture) {
    auto out = make_pipe();
    if (!out) return tl::unexpected(out.error());
    out_pipe = std::move(*out);
    auto err = make_pipe();
    if (!err) return tl::unexpected(err.error());
    err_pipe = std::move(*err);
  }
  auto start = make_pipe();
  if (!start) return tl::unexpected(start.error());
  auto status = make_pipe();
  if (!status) return tl::unexpected(status.error());
  auto control = make_pipe();
  if (!control) return tl::unexpected(control.error());

  ExecPlan plan;
  plan.command = &*command;
  plan.stdin_fd = in_pipe ? in_pipe->read.get() : null_in.get();
  plan.stdout_fd = out_pipe ? out_pipe->write.get() : -1;
  plan.stderr_fd = err_pipe ? err_pipe->write.get() : -1;
  plan.own_group = true;
  plan.report_fd = start->write.get();
  SupervisorPipes pipes{start->write.get(), status->write.get(), control->read.get()};

  ChildStacks stacks;
  if (!stacks) {
    return tl::unexpected(SpawnError{
        SpawnErrorKind::Failed, fmt::format("{}: no memory for a stack: {}", spec.argv[0],
                                            errno_text(errno))});
  }
  const SupervisorStart supervisor_start{&plan, pipes, stacks.child_top()};
  // Exit signal 0: we can reap it even when this process ignores SIGCHLD.
  pid_t supervisor = start_in(run_supervisor, stacks.starter_top(), 0,
                              const_cast<SupervisorStart*>(&supervisor_start));
  if (supervisor < 0) {
    return tl::unexpected(SpawnError{SpawnErrorKind::Failed,
                                     fmt::format("{}: fork: {}", spec.argv[0], errno_text(errno))});
  }
  auto deadline = spec.timeout ? Deadline(steady_now() + *spec.timeout) : std::nullopt;

  Running child;
  child.supervisor = supervisor;
  start->write.reset();
  status->write.reset();
  control->read.reset();
  child.status_read = std::move(status->read);
  child.control_write = std::move(control->write);
  null_in.reset();
  if (in_pipe) {
    in_pipe->read.reset();
    child.stdin_write = std::move(in_pipe->write);
  }
  if (out_pipe) {
    out_pipe->write.reset();
    child.stdout_read = std::move(out_pipe->read);
  }
  if (err_pipe) {
    err_pipe->write.reset();
    child.stderr_read = std::move(err_pipe->read);
  }

  // Ends once the child has exec'd (or failed to) and the supervisor has let go of it.
  std::optional<SpawnError> failure;
  for (const auto& record : read_reports(start->read.get())) {
    if (static_cast<Report>(record.what) == Report::Pid) {
      child.pid = record.value;
    } else if (!failure) {
      failure = error_from_report(spec, record);
    }
  }
  if (failure || child.pid <= 0) {
    child.control_write.reset();
    reap(supervisor);
    if (!failure) {
      failure = SpawnError{SpawnErrorKind::Failed,
                           fmt::format("{}: the child could not be started", spec.argv[0])};
    }
    return tl::unexpected(*failure);
  }
  // The start pipe closed only after the child's exec, so it already leads its own group.
  static const std::string no_input;
  return supervise(child, spec.stdin_data ? *spec.stdin_data : no_input, deadline,
                   spec.output_limit);
}

}  // namespace

tl::expected<ChildResult, SpawnError> run_captured(const ChildSpec& spec) {
  return run(spec, Output::Capture);
}

tl::expected<ChildResult, SpawnError> run_inherited(const ChildSpec& spec) {
  return run(spec, Output::Inherit);
}

tl::expected<std::uint32_t, SpawnError> spawn_detached(const ChildSpec& spec) {
  auto command = prepare(spec);
  if (!command) return tl::unexpected(command.error());
  auto null = open_dev_null(O_RDWR);
  if (!null) return tl::unexpected(null.error());
  auto report = make_pipe();
  if (!report) return tl::unexpected(report.error());

  ExecPlan plan;
  plan.command = &*command;
  plan.stdin_fd = plan.stdout_fd = plan.stderr_fd = null->get();
  plan.report_fd = report->write.get();

  ChildStacks stacks;
  if (!stacks) {
    return tl::unexpected(SpawnError{
        SpawnErrorKind::Failed, fmt::format("{}: no memory for a stack: {}", spec.argv[0],
                                            errno_text(errno))});
  }
  // The middle shares our memory and we wait until it has ended; exit signal 0, so we can
  // reap it even when this process ignores SIGCHLD.
  const DetachedStart detached_start{&plan, stacks.child_top()};
  pid_t middle = start_in(run_middle, stacks.starter_top(), CLONE_VFORK,
                          const_cast<DetachedStart*>(&detached_start));
  if (middle < 0) {
    return tl::unexpected(SpawnError{SpawnErrorKind::Failed,
                                     fmt::format("{}: fork: {}", spec.argv[0], errno_text(errno))});
  }
  report->write.reset();
  auto reports = read_reports(report->read.get());
  reap(middle);

  std::optional<std::uint32_t> pid;
  for (const auto& record : reports) {
    if (static_cast<Report>(record.what) == Report::Pid) {
      pid = static_cast<std::uint32_t>(record.value);
    } else {
      return tl::unexpected(error_from_report(spec, record));
    }
  }
  if (!pid) {
    return tl::unexpected(SpawnError{
        SpawnErrorKind::Failed, fmt::format("{}: the detached child did not start", spec.argv[0])});
  }
  return *pid;
}

bool is_child_supervisor(std::uint32_t pid) {
  // Supervisors (and the short-lived middle of a detached spawn) are started with exit signal 0
  // and never exec; a program started normally signals its parent with SIGCHLD.
  auto info = read_process(pid);
  return info && info->exit_signal == 0;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  return search_path(name, path ? std::optional<std::string>(path) : std::nullopt);
}

}  // namespace yav::platform
