// The harness's processes on POSIX: fork and exec, pipes read with poll, signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "e2e/support/harness.h"
#include "e2e/support/harness_system.h"

extern char** environ;

namespace yav::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace system {

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

std::map<std::string, std::string> sandbox_variables(const fs::path& root) {
  return {{"PATH", (root / "fakes").string() + ":" YAV_FAKES_DIR ":/usr/local/bin:/usr/bin:/bin"}};
}

}  // namespace system

namespace {

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

struct Process::Native {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
  std::optional<int> status;
};

Process::Process(const std::vector<std::string>& argv, Options options)
    : native_(std::make_unique<Native>()) {
  int out[2];
  int err[2];
  int in[2] = {-1, -1};
  make_pipe(out);
  make_pipe(err);
  // Closed before the start, so that no write of the child can reach a reader.
  if (options.no_reader) {
    ::close(out[0]);
    out[0] = -1;
  }
  if (options.input || options.hold_input) make_pipe(in);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(in[0] >= 0 ? in[0] : devnull, 0);
    if (options.closed_output) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  native_->pid = pid;
  pid_ = static_cast<std::uint32_t>(pid);
  ::close(out[1]);
  ::close(err[1]);
  native_->out_fd = out[0];
  native_->err_fd = err[0];
  if (in[0] >= 0) {
    ::close(in[0]);
    native_->in_fd = in[1];
  }
  if (options.input && !options.hold_input) close_input(*options.input);
}

Process::~Process() {
  if (!native_->status) {
    ::kill(-native_->pid, SIGKILL);
    ::kill(native_->pid, SIGKILL);
    int status = 0;
    ::waitpid(native_->pid, &status, 0);
  }
  for (int fd : {native_->out_fd, native_->err_fd, native_->in_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::write_input(const std::string& text) {
  if (native_->in_fd < 0) return;
  // A program may end without reading its input (a hook that has nothing to do): the write
  // then fails with EPIPE instead of ending the test with SIGPIPE. The signal is blocked for
  // this thread only, and one raised here is taken back before the mask is restored.
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::size_t done = 0;
  bool broken = false;
  while (done < text.size()) {
    ssize_t n = ::write(native_->in_fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (broken && !sigismember(&old_set, SIGPIPE)) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

void Process::close_input(const std::string& text) {
  if (native_->in_fd < 0) return;
  write_input(text);
  ::close(native_->in_fd);
  native_->in_fd = -1;
}

bool Process::pump(Clock::time_point until) {
  pollfd fds[2];
  int n = 0;
  int* owners[2];
  std::string* sinks[2];
  if (native_->out_fd >= 0) {
    fds[n] = {native_->out_fd, POLLIN, 0};
    owners[n] = &native_->out_fd;
    sinks[n++] = &out_;
  }
  if (native_->err_fd >= 0) {
    fds[n] = {native_->err_fd, POLLIN, 0};
    owners[n] = &native_->err_fd;
    sinks[n++] = &err_;
  }
  if (n == 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<long long>(left, 0)));
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

int Process::wait_exit(std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (!native_->status) {
    int status = 0;
    pid_t r = ::waitpid(native_->pid, &status, WNOHANG);
    if (r == native_->pid) {
      native_->status = status;
      break;
    }
    if (Clock::now() >= until) return -1;
    // Keep the pipes drained so the child never blocks on a full one.
    if (!pump(std::min(until, Clock::now() + 20ms))) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // Collect what is left in the pipes (they end when every writer is gone).
  while ((native_->out_fd >= 0 || native_->err_fd >= 0) && Clock::now() < until) {
    if (!pump(std::min(until, Clock::now() + 50ms))) break;
    pollfd probe[2];
    int n = 0;
    if (native_->out_fd >= 0) probe[n++] = {native_->out_fd, POLLIN, 0};
    if (native_->err_fd >= 0) probe[n++] = {native_->err_fd, POLLIN, 0};
    // A writer that outlives the process (a successor) keeps a pipe open: stop when idle.
    if (n > 0 && ::poll(probe, static_cast<nfds_t>(n), 0) == 0) break;
  }
  if (WIFEXITED(*native_->status)) return WEXITSTATUS(*native_->status);
  return -1;
}

void Process::kill() {
  ::kill(native_->pid, SIGKILL);
}

void Process::terminate() {
  ::kill(native_->pid, SIGTERM);
}

void Process::close_output() {
  if (native_->out_fd < 0) return;
  ::close(native_->out_fd);
  native_->out_fd = -1;
}

}  // namespace yav::e2e
