#include "e2e/support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "e2e/support/harness_system.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"

namespace yav::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// True when the environment entry `entry` begins with `prefix` ("NAME="). Windows spells a
// name in any case ("Path"), so the names are compared without it.
bool named(std::string_view entry, std::string_view prefix) {
  auto same = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  };
  return entry.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), entry.begin(), same);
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
  return std::none_of(std::begin(kDropped), std::end(kDropped),
                      [&](std::string_view prefix) { return named(entry, prefix); });
}

std::string utf8(const fs::path& path) {
  return platform::utf8_of(path);
}

}  // namespace

Sandbox::Sandbox() {
  auto made = platform::make_temp_directory("yav-e2e-");
  if (!made) throw std::runtime_error("no temporary folder: " + made.error().message());
  root_ = *made;
  fs::create_directories(home());
  // As yav makes a home: one open to others would be closed, and said so, at the first run.
  fs::permissions(home(), fs::perms::owner_all);
  fs::create_directories(claude_dir());
  fs::create_directories(project());
  fs::create_directories(root_ / "fakes");
  std::ofstream(root_ / "gitconfig").flush();
}

namespace {

// The processes started with `home` as their QVL_HOME (ours never counts), each with its
// command line.
std::vector<std::pair<std::uint32_t, std::string>> processes_of_home(const fs::path& home) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  const std::string wanted = utf8(home);
  const std::uint32_t self = platform::current_pid();
  for (const std::uint32_t pid : platform::list_process_ids()) {
    if (pid == self) continue;
    const auto environment = platform::read_environment(pid);
    if (!environment || platform::environment_value(*environment, "QVL_HOME") != wanted) continue;
    std::string cmdline;
    for (const auto& arg : platform::read_command_line(pid).value_or(std::vector<std::string>{})) {
      cmdline += (cmdline.empty() ? "" : " ") + arg;
    }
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
    platform::terminate_process(pid);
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
      {"QVL_HOME", utf8(home())},
      {"HOME", utf8(root_)},
      {"CLAUDE_CONFIG_DIR", utf8(claude_dir())},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", utf8(root_ / "gitconfig")},
      {"GIT_CEILING_DIRECTORIES", utf8(root_)},
      {"TZ", "UTC"},
  };
  for (const auto& [k, v] : system::sandbox_variables(root_)) vars[k] = v;
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> env;
  for (const auto& entry : system::own_environment()) {
    // A variable the sandbox or the test sets (or removes) replaces the inherited one.
    const bool replaced = std::any_of(
        vars.begin(), vars.end(), [&](const auto& var) { return named(entry, var.first + "="); });
    if (inherited(entry) && !replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : vars) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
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

std::vector<std::string> Process::out_lines() const {
  return complete_lines(out_);
}

std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (!text.empty() && text.back() != '\n' && !lines.empty()) lines.pop_back();
  return lines;
}

std::string yav_binary() {
  // The build names it as the build system sees it; a Windows program needs its drive.
  return utf8(fs::absolute(platform::path_from_utf8(YAV_BINARY)).make_preferred());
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
  r.exit_code = p.wait_exit(kCommandWait);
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
