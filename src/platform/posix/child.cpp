#include "platform/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/deadline.h"
#include "platform/fd.h"
#include "platform/posix/child_launch.h"
#include "platform/process.h"

extern char** environ;

namespace yav::platform {
namespace {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// What a spawn of `name` says when PATH holds no program of that name.
SpawnError not_found_error(const std::string& name) {
  return SpawnError{SpawnErrorKind::NotFound, fmt::format("{}: {}", name, errno_text(ENOENT))};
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

using launch::ExecPlan;
using launch::Report;
using launch::ReportRecord;

// How often a child whose caller may give up on it looks at that caller's word.
constexpr int kGiveUpLookMs = 50;

bool given_up(const std::atomic<bool>* give_up) {
  return give_up != nullptr && give_up->load(std::memory_order_acquire);
}

// What the start pipe told: the child's pid, and the first failure before its exec.
struct StartReports {
  pid_t pid = -1;
  std::optional<ReportRecord> failure;
};

// Reads every record until the pipe closes, which happens once every process holding the
// write end has exec'd or exited: after it nothing runs on our memory but the supervisor.
// Allocates nothing, since it also runs on the way out of an exception. At `deadline` a child
// still short of its exec is killed; its pid is in `child_slot` from its start on, and its
// supervisor keeps it unreaped, so that pid is still its own. Once `give_up` reads true it is
// killed the same way.
StartReports read_reports(int fd, const int* child_slot = nullptr, Deadline deadline = std::nullopt,
                          const std::atomic<bool>* give_up = nullptr) noexcept {
  StartReports reports;
  ReportRecord record{};
  std::size_t have = 0;
  bool killed = false;
  for (;;) {
    int timeout = -1;
    if (child_slot != nullptr && (deadline || give_up != nullptr) && !killed) {
      timeout = poll_timeout_ms(deadline);
      if (given_up(give_up)) timeout = 0;
      if (timeout == 0) {
        if (const int pid = __atomic_load_n(child_slot, __ATOMIC_ACQUIRE); pid > 0) {
          ::kill(pid, SIGKILL);
          killed = true;
          timeout = -1;
        } else {
          timeout = 10;  // its supervisor has not started it yet: look again soon
        }
      } else if (give_up != nullptr) {
        timeout = timeout < 0 ? kGiveUpLookMs : std::min(timeout, kGiveUpLookMs);
      }
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&record) + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof record) continue;
    have = 0;
    if (static_cast<Report>(record.what) == Report::Pid) {
      reports.pid = record.value;
    } else if (!reports.failure) {
      reports.failure = record;
    }
  }
  return reports;
}

// ---------------------------------------------------------------------------------------------
// The prepared command: everything the child needs, built before the clone, because between
// the clone and the exec only async-signal-safe calls are allowed (no allocation).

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
  auto changed = backend::apply_env_changes(
      spec.env, command.env, [](const std::string& text) { return text; },
      [](const std::string& entry, const std::string& name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
               entry[name.size()] == '=';
      });
  if (!changed) return tl::unexpected(changed.error());

  const std::string& name = command.args[0];
  if (name.find('/') != std::string::npos) {
    // A path is run as given (relative to the child's working directory, as execvp() does).
    command.program = name;
  } else {
    // The child's PATH decides, so a caller that puts a folder first on PATH finds its tools.
    auto found = search_path(name, environment_value(command.env, "PATH"));
    if (!found) {
      return tl::unexpected(not_found_error(name));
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

// What the child needs until its exec, pointing into `command`.
ExecPlan exec_plan(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd,
                   int report_fd, bool own_group) {
  ExecPlan plan;
  plan.program = command.program.c_str();
  plan.argv = command.argv.data();
  plan.envp = command.envp.data();
  plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
  plan.stdin_fd = stdin_fd;
  plan.stdout_fd = stdout_fd;
  plan.stderr_fd = stderr_fd;
  plan.own_group = own_group;
  plan.report_fd = report_fd;
  return plan;
}

// The stacks of a supervisor (or the middle of a detached start) and of the child it starts,
// which runs on its own until its exec. Their holder frees them only after it has reaped the
// process running on them (see `Running`).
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

// Reaps a process of ours, blocking; its wait status, or -1.
int reap(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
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

// A started child, its supervisor, the stacks they run on and the caller's ends of their
// pipes. The supervisor runs on those stacks until it is reaped, so however the caller leaves
// (an exception thrown while it collects the output, say), the child is ended and the
// supervisor reaped before the stacks are freed: nothing of ours is left running, unwaited
// for, or writing into memory that has been given back.
class Running {
 public:
  Running() = default;
  ~Running() { end(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Closes the control pipe and reaps the supervisor, which has reaped the child by then.
  void release() noexcept {
    control_write.reset();
    if (supervisor > 0) reap(supervisor);
    supervisor = -1;
  }

  ChildStacks stacks;
  launch::SupervisorStart start;  // read by the supervisor until the child has exec'd
  pid_t supervisor = -1;
  pid_t pid = -1;
  UniqueFd start_read;  // open until the child has exec'd and the supervisor let go of it
  UniqueFd status_read;
  UniqueFd control_write;
  UniqueFd stdin_write;  // none when stdin is /dev/null
  UniqueFd stdout_read;  // none when not captured
  UniqueFd stderr_read;

 private:
  // Ends the child (at once, even short of its exec) and its group, then reaps the supervisor.
  void end() noexcept {
    if (supervisor <= 0) return;
    if (start_read) {
      const StartReports reports = read_reports(start_read.get(), &start.child_pid, steady_now());
      if (reports.pid > 0) pid = reports.pid;
      start_read.reset();
    }
    // Unreaped until the control pipe closes, so the pid, and the group id the child took,
    // are still its own.
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    release();
  }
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
// can fill up and stall either side. On the deadline, or once the caller gives up, the
// child's whole group is killed.
ChildResult supervise(Running& child, const std::string& input, Deadline deadline,
                      std::size_t output_limit, const std::atomic<bool>* give_up) {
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
    if (deadline_passed(deadline) || given_up(give_up)) {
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
    int wait_ms = poll_timeout_ms(deadline);
    if (give_up != nullptr)
      wait_ms = wait_ms < 0 ? kGiveUpLookMs : std::min(wait_ms, kGiveUpLookMs);
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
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
  child.release();
  result.timed_out = limit_hit && !exited;
  return result;
}

}  // namespace

tl::expected<ChildResult, SpawnError> backend::run_child(const ChildSpec& spec,
                                                         ChildOutput output) {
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
  if (output == ChildOutput::Capture) {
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

  const ExecPlan plan = exec_plan(*command, in_pipe ? in_pipe->read.get() : null_in.get(),
                                  out_pipe ? out_pipe->write.get() : -1,
                                  err_pipe ? err_pipe->write.get() : -1, start->write.get(), true);
  // The time limit counts from here: a child that hangs on its way to exec is held to it too.
  auto deadline = spec.timeout ? Deadline(steady_now() + *spec.timeout) : std::nullopt;

  Running child;
  if (!child.stacks) {
    return tl::unexpected(
        SpawnError{SpawnErrorKind::Failed,
                   fmt::format("{}: no memory for a stack: {}", spec.argv[0], errno_text(errno))});
  }
  child.start.plan = &plan;
  child.start.pipes = {start->write.get(), status->write.get(), control->read.get()};
  child.start.child_stack = child.stacks.child_top();
  const long supervisor = launch::start_supervisor(child.start, child.stacks.starter_top());
  if (supervisor < 0) {
    return tl::unexpected(
        SpawnError{SpawnErrorKind::Failed,
                   fmt::format("{}: cannot start the process that supervises it: {}", spec.argv[0],
                               errno_text(static_cast<int>(-supervisor)))});
  }
  child.supervisor = static_cast<pid_t>(supervisor);
  start->write.reset();
  status->write.reset();
  control->read.reset();
  child.start_read = std::move(start->read);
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

  // Ends once the child has exec'd (or failed to, or was killed on its way at the deadline or
  // once the caller gave up) and the supervisor has let go of it.
  const StartReports reports =
      read_reports(child.start_read.get(), &child.start.child_pid, deadline, spec.give_up);
  child.start_read.reset();
  child.pid = reports.pid;
  if (reports.failure || child.pid <= 0) {
    child.release();
    if (reports.failure) return tl::unexpected(error_from_report(spec, *reports.failure));
    return tl::unexpected(SpawnError{
        SpawnErrorKind::Failed, fmt::format("{}: the child could not be started", spec.argv[0])});
  }
  // The start pipe closed only after the child's exec, so it already leads its own group.
  static const std::string no_input;
  return supervise(child, spec.stdin_data ? *spec.stdin_data : no_input, deadline,
                   spec.output_limit, spec.give_up);
}

tl::expected<std::uint32_t, SpawnError> spawn_detached(const ChildSpec& spec) {
  auto command = prepare(spec);
  if (!command) return tl::unexpected(command.error());
  auto null = open_dev_null(O_RDWR);
  if (!null) return tl::unexpected(null.error());
  auto report = make_pipe();
  if (!report) return tl::unexpected(report.error());

  const ExecPlan plan =
      exec_plan(*command, null->get(), null->get(), null->get(), report->write.get(), false);

  ChildStacks stacks;
  if (!stacks) {
    return tl::unexpected(
        SpawnError{SpawnErrorKind::Failed,
                   fmt::format("{}: no memory for a stack: {}", spec.argv[0], errno_text(errno))});
  }
  const launch::DetachedStart detached_start{&plan, stacks.child_top()};
  const long middle = launch::start_middle(detached_start, stacks.starter_top());
  if (middle < 0) {
    return tl::unexpected(SpawnError{
        SpawnErrorKind::Failed, fmt::format("{}: cannot start the process that detaches it: {}",
                                            spec.argv[0], errno_text(static_cast<int>(-middle)))});
  }
  // The middle has ended (and the child exec'd) by now: reaped at once, before anything
  // here could throw, its stacks are free to go.
  reap(static_cast<pid_t>(middle));
  report->write.reset();
  const StartReports reports = read_reports(report->read.get());
  if (reports.failure) return tl::unexpected(error_from_report(spec, *reports.failure));
  if (reports.pid <= 0) {
    return tl::unexpected(SpawnError{
        SpawnErrorKind::Failed, fmt::format("{}: the detached child did not start", spec.argv[0])});
  }
  return static_cast<std::uint32_t>(reports.pid);
}

bool is_child_supervisor(std::uint32_t pid) {
  // Supervisors (and the short-lived middle of a detached spawn) are started with exit signal 0
  // and never exec; a program started normally signals its parent with SIGCHLD.
  auto info = read_process(pid);
  return info && is_child_supervisor(*info);
}

bool is_child_supervisor(const ProcessInfo& info) {
  return info.exit_signal == 0;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  return search_path(name, path ? std::optional<std::string>(path) : std::nullopt);
}

std::optional<SpawnError> program_not_found(const std::string& name) {
  if (name.find('/') != std::string::npos || find_on_path(name)) return std::nullopt;
  return not_found_error(name);
}

}  // namespace yav::platform
