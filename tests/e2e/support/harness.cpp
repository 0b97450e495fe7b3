#include "e2e/support/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace yav::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Variables of the test's own environment that would change how yav behaves.
bool inherited(const std::string& entry) {
  static const char* const kDropped[] = {"QVL_HOME=",
                                         "LOCALAPPDATA=",
                                         "USERPROFILE=",
                                         "HOME=",
                                         "CLAUDE_CONFIG_DIR=",
                                         "CLAUDE_ENV_FILE=",
                                         "YAV_SESSION_ID=",
                                         "YAV_UNDER_WRAPPER=",
                                         "YAV_HANDOFF_CHILD=",
                                         "QVL_WRAPPER_HANDOFF=",
                                         "QVL_TRACE=",
                                         "GIT_CONFIG_NOSYSTEM=",
                                         "GIT_CONFIG_GLOBAL=",
                                         "GIT_CEILING_DIRECTORIES=",
                                         "GIT_DIR=",
                                         "GIT_WORK_TREE=",
                                         "PATH=",
                                         "TZ="};
  for (const char* prefix : kDropped) {
    if (entry.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

}  // namespace

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "yav-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(home());
  fs::create_directories(claude_dir());
  fs::create_directories(project());
  fs::create_directories(root_ / "fakes");
  std::ofstream(root_ / "gitconfig").flush();
}

namespace {

// The processes started with `home` as their QVL_HOME (ours never counts), each with its
// command line.
std::vector<std::pair<pid_t, std::string>> processes_of_home(const fs::path& home) {
  std::vector<std::pair<pid_t, std::string>> out;
  const std::string wanted = "QVL_HOME=" + home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    const std::string environ_text = read_file(entry.path() / "environ");
    bool ours = false;
    for (std::size_t at = 0; at < environ_text.size();) {
      const std::size_t end = environ_text.find('\0', at);
      const std::size_t stop = end == std::string::npos ? environ_text.size() : end;
      if (environ_text.compare(at, stop - at, wanted) == 0) ours = true;
      at = stop + 1;
    }
    if (!ours) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.emplace_back(pid, cmdline);
  }
  return out;
}

}  // namespace

Sandbox::~Sandbox() {
  // Nothing of this home outlives it: its Spine first, so that no wrapper is revived
  // meanwhile, then the live agents' wrappers, then whatever still listens.
  stop_supervisors();
  std::error_code ec;
  if (fs::exists(home() / "status", ec)) run_yav(*this, {"live", "stop", "--all"});
  run_yav(*this, {"stop", "--all"});
  // A supervisor still running here is a fault of the stops above; anything else left (a
  // wrapper the test started by hand and left) is ended too.
  for (const auto& [pid, cmdline] : processes_of_home(home())) {
    if (cmdline.find("_spine-wrapper") != std::string::npos ||
        cmdline.find("_touch-wrapper") != std::string::npos) {
      ADD_FAILURE() << "a supervisor outlived the stops of its home: pid " << pid << ": "
                    << cmdline;
    }
    ::kill(pid, SIGKILL);
  }
  fs::remove_all(root_, ec);
}

void Sandbox::stop_supervisors() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(yavery(), ec)) {
    // Only a plain record is read: a test may plant a pipe or a link to an endless device.
    const fs::path info = entry.path() / "info.json";
    std::error_code ignored;
    if (fs::symlink_status(info, ignored).type() != fs::file_type::regular ||
        fs::file_size(info, ignored) > 65536) {
      continue;
    }
    if (read_file(info).find("\"state\":\"spine\"") != std::string::npos) {
      run_yav(*this, {"live", "stop", entry.path().filename().string()});
    }
  }
}

std::vector<std::string> Sandbox::environment(
    const std::map<std::string, std::optional<std::string>>& extra) const {
  std::map<std::string, std::optional<std::string>> vars{
      {"QVL_HOME", home().string()},
      {"HOME", root_.string()},
      {"CLAUDE_CONFIG_DIR", claude_dir().string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", (root_ / "gitconfig").string()},
      {"GIT_CEILING_DIRECTORIES", root_.string()},
      {"PATH", (root_ / "fakes").string() + ":" YAV_FAKES_DIR ":/usr/local/bin:/usr/bin:/bin"},
      {"TZ", "UTC"},
  };
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (inherited(*e)) env.emplace_back(*e);
  }
  for (const auto& [k, v] : vars) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

Process::Process(const std::vector<std::string>& argv, Options options) {
  int out[2];
  int err[2];
  int in[2] = {-1, -1};
  make_pipe(out);
  make_pipe(err);
  if (options.input || options.hold_input) make_pipe(in);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(in[0] >= 0 ? in[0] : devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (in[0] >= 0) {
    ::close(in[0]);
    in_fd_ = in[1];
  }
  if (options.no_reader) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  if (options.input && !options.hold_input) close_input(*options.input);
}

Process::~Process() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {out_fd_, err_fd_, in_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::write_input(const std::string& text) {
  if (in_fd_ < 0) return;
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
    ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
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
  if (in_fd_ < 0) return;
  write_input(text);
  ::close(in_fd_);
  in_fd_ = -1;
}

bool Process::pump(Clock::time_point until) {
  pollfd fds[2];
  int n = 0;
  int* owners[2];
  std::string* sinks[2];
  if (out_fd_ >= 0) {
    fds[n] = {out_fd_, POLLIN, 0};
    owners[n] = &out_fd_;
    sinks[n++] = &out_;
  }
  if (err_fd_ >= 0) {
    fds[n] = {err_fd_, POLLIN, 0};
    owners[n] = &err_fd_;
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

std::optional<std::string> Process::wait_line(bool err,
                                              const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  std::string& text = err ? err_ : out_;
  std::size_t& seen = err ? err_seen_ : out_seen_;
  for (;;) {
    std::size_t end;
    while ((end = text.find('\n', seen)) != std::string::npos) {
      std::string line = text.substr(seen, end - seen);
      seen = end + 1;
      if (match(line)) return line;
    }
    if (Clock::now() >= until) return std::nullopt;
    if (!pump(until)) return std::nullopt;
  }
}

std::optional<std::string> Process::wait_out_line(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds wait) {
  return wait_line(false, match, wait);
}

std::optional<std::string> Process::wait_err_line(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds wait) {
  return wait_line(true, match, wait);
}

int Process::wait_exit(std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (Clock::now() >= until) return -1;
    // Keep the pipes drained so the child never blocks on a full one.
    if (!pump(std::min(until, Clock::now() + 20ms))) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // Collect what is left in the pipes (they end when every writer is gone).
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < until) {
    if (!pump(std::min(until, Clock::now() + 50ms))) break;
    pollfd probe[2];
    int n = 0;
    if (out_fd_ >= 0) probe[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) probe[n++] = {err_fd_, POLLIN, 0};
    // A writer that outlives the process (a successor) keeps a pipe open: stop when idle.
    if (n > 0 && ::poll(probe, static_cast<nfds_t>(n), 0) == 0) break;
  }
  if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  return -1;
}

void Process::kill(int sig) {
  ::kill(pid_, sig);
}

void Process::close_output() {
  if (out_fd_ < 0) return;
  ::close(out_fd_);
  out_fd_ = -1;
}

std::vector<std::string> Process::out_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out_);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (!out_.empty() && out_.back() != '\n' && !lines.empty()) lines.pop_back();
  return lines;
}

std::string yav_binary() {
  return YAV_BINARY;
}

std::string yav_version() {
  Process p({yav_binary(), "--version"}, {});
  p.wait_exit();
  std::string answer = p.out();  // "yav <version>\n"
  answer = answer.substr(0, answer.find('\n'));
  return answer.substr(answer.find(' ') + 1);
}

Process::Options sandbox_options(const Sandbox& box) {
  Process::Options options;
  options.env = box.environment();
  options.cwd = box.project();
  return options;
}

RunResult run_yav(const Sandbox& box, const std::vector<std::string>& args,
                  const std::string& input,
                  const std::map<std::string, std::optional<std::string>>& extra_env) {
  std::vector<std::string> argv{yav_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options options = sandbox_options(box);
  options.env = box.environment(extra_env);
  options.input = input;
  Process p(argv, options);
  RunResult r;
  r.exit_code = p.wait_exit();
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::unique_ptr<Process> start_yav(
    const Sandbox& box, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& extra_env, bool no_reader) {
  std::vector<std::string> argv{yav_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options options = sandbox_options(box);
  options.env = box.environment(extra_env);
  options.no_reader = no_reader;
  return std::make_unique<Process>(argv, options);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace yav::e2e
