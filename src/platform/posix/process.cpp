#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <system_error>

#include "platform/fd.h"
#include "platform/fs_quiet.h"
#include "platform/system.h"

namespace yav::platform {
namespace {

// Reads a small /proc file whole; none when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool is_signalable_pid(std::uint64_t pid) {
  return pid != 0 && pid <= INT_MAX;
}

// The NUL-terminated strings of a /proc file such as cmdline or environ.
std::vector<std::string> split_at_nuls(std::string_view rest) {
  std::vector<std::string> parts;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    parts.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace

std::optional<ProcessInfo> parse_proc_stat(std::string_view stat) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessInfo info;
  auto pid_text = stat.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  auto [pid_end, pid_ec] =
      std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), info.pid);
  if (pid_ec != std::errc() || pid_end != pid_text.data() + pid_text.size() || pid_text.empty()) {
    return std::nullopt;
  }
  info.name = std::string(stat.substr(open + 1, close - open - 1));

  // After the name: " <state> <ppid> ..."
  auto rest = stat.substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  info.state = rest[1];
  rest.remove_prefix(3);
  auto [ppid_end, ppid_ec] =
      std::from_chars(rest.data(), rest.data() + rest.size(), info.parent_pid);
  if (ppid_ec != std::errc() || ppid_end == rest.data()) return std::nullopt;
  if (ppid_end != rest.data() + rest.size() && *ppid_end != ' ' && *ppid_end != '\n') {
    return std::nullopt;
  }
  // flags is the 9th field, exit_signal the 38th.
  std::string_view tail = rest.substr(static_cast<std::size_t>(ppid_end - rest.data()));
  for (int field = 5; field < 38 && !tail.empty(); ++field) {
    tail.remove_prefix(std::min(tail.size(), tail.find(' ', 1)));
    if (field == 8 && tail.size() > 1 && tail[0] == ' ') {
      // PF_FORKNOEXEC: set by fork and clone, cleared by a successful exec.
      constexpr unsigned kForkNoExec = 0x40;
      unsigned flags = 0;
      auto [end, ec] = std::from_chars(tail.data() + 1, tail.data() + tail.size(), flags);
      if (ec == std::errc() && end != tail.data() + 1)
        info.before_exec = (flags & kForkNoExec) != 0;
    }
  }
  if (tail.size() > 1 && tail[0] == ' ') {
    tail.remove_prefix(1);
    int signal = 0;
    auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), signal);
    if (ec == std::errc() && (end == tail.data() + tail.size() || *end == ' ' || *end == '\n')) {
      info.exit_signal = signal;
    }
  }
  return info;
}

bool is_process_alive(std::uint64_t pid) {
  // kill(0, ...) reaches our own group and kill(-1, ...) every process: neither is a pid.
  if (!is_signalable_pid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill() but has finished running.
  if (auto info = read_process(static_cast<std::uint32_t>(pid)); info && info->state == 'Z') {
    return false;
  }
  return true;
}

bool is_process_ending(std::uint64_t pid) {
  if (!is_signalable_pid(pid)) return false;
  auto status = read_proc_file(fmt::format("/proc/{}/status", pid));
  if (!status) return false;
  // A SIGKILL waiting for the process to run, shared or its own thread's.
  constexpr unsigned long long kKill = 1ull << (SIGKILL - 1);
  for (std::string_view key : {"\nShdPnd:", "\nSigPnd:"}) {
    const auto at = status->find(key);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(*status).substr(at + key.size());
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    unsigned long long pending = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pending, 16);
    if (ec == std::errc() && end != rest.data() && (pending & kKill) != 0) return true;
  }
  // PF_EXITING: it is past its last signal and letting go of what it held.
  constexpr unsigned kExiting = 0x4;
  auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return false;
  // flags is the 9th field: the 7th after the name.
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 3; field <= 9; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (field == 9) {
      unsigned flags = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), flags);
      return ec == std::errc() && end != rest.data() && (flags & kExiting) != 0;
    }
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    rest.remove_prefix(space);
  }
  return false;
}

namespace {

bool send_signal(std::uint64_t pid, int signal) {
  if (!is_signalable_pid(pid) || pid == static_cast<std::uint64_t>(::getpid())) return false;
  if (::kill(static_cast<pid_t>(pid), signal) == 0) return true;
  return errno == ESRCH;
}

}  // namespace

bool terminate_process(std::uint64_t pid) {
  return send_signal(pid, SIGKILL);
}

bool ask_process_to_end(std::uint64_t pid) {
  return send_signal(pid, SIGTERM);
}

std::optional<std::vector<std::string>> read_command_line(std::uint32_t pid) {
  if (!is_signalable_pid(pid)) return std::nullopt;
  auto text = read_proc_file(fmt::format("/proc/{}/cmdline", pid));
  if (!text || text->empty()) return std::nullopt;
  return split_at_nuls(*text);
}

std::optional<std::vector<std::string>> read_environment(std::uint32_t pid) {
  if (!is_signalable_pid(pid)) return std::nullopt;
  // Readable for our own processes only; a process that is gone reads as empty.
  auto text = read_proc_file(fmt::format("/proc/{}/environ", pid));
  if (!text || !is_process_alive(pid)) return std::nullopt;
  return split_at_nuls(*text);
}

std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<RawEnvironment> read_raw_environment(std::uint32_t pid) {
  if (!is_signalable_pid(pid)) return std::nullopt;
  auto text = read_proc_file(fmt::format("/proc/{}/environ", pid));
  // Only a process that is gone (or a zombie) reads as empty.
  if (!text || (text->empty() && !is_process_alive(pid))) return std::nullopt;
  if (!text->empty() && text->back() != '\0') text->push_back('\0');
  return RawEnvironment{std::move(*text)};
}

std::optional<std::string> environment_value(const RawEnvironment& environment,
                                             std::string_view name) {
  std::string_view rest = environment.text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::filesystem::path working_dir_of(std::uint32_t pid) {
  return fmt::format("/proc/{}/cwd", pid);
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

std::string current_user() {
  return std::to_string(::geteuid());
}

ProcessUser user_of_proc_status(std::string_view status, std::uint32_t ours) {
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>", one line of several.
  constexpr std::string_view kLine = "Uid:";
  std::string_view line;
  for (std::string_view rest = status; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view here = rest.substr(0, end);
    if (here.starts_with(kLine)) {
      line = here.substr(kLine.size());
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (line.empty()) return ProcessUser::Unknown;
  std::uint32_t ids[2] = {};
  for (std::uint32_t& id : ids) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return ProcessUser::Unknown;
    line.remove_prefix(start);
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (ec != std::errc() || end == line.data()) return ProcessUser::Unknown;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') return ProcessUser::Unknown;
  }
  return ids[0] == ours && ids[1] == ours ? ProcessUser::Ours : ProcessUser::Other;
}

ProcessUser process_user(std::uint32_t pid) {
  if (!is_signalable_pid(pid)) return ProcessUser::Unknown;
  auto status = read_proc_file(fmt::format("/proc/{}/status", pid));
  if (!status) return ProcessUser::Unknown;
  return user_of_proc_status(*status, static_cast<std::uint32_t>(::geteuid()));
}

std::optional<ProcessInfo> read_process(std::uint32_t pid) {
  if (!is_signalable_pid(pid)) return std::nullopt;
  auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  auto info = parse_proc_stat(*stat);
  if (!info || info->pid != pid) return std::nullopt;
  // comm holds the name exactly; the parenthesised copy in stat is kept if comm has gone.
  if (auto comm = read_proc_file(fmt::format("/proc/{}/comm", pid))) {
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    info->name = std::move(*comm);
  }
  return info;
}

namespace {

// Once a program's file is replaced or removed the kernel shows its link as "<path>
// (deleted)"; the name it had is the one to compare.
std::string name_without_deleted(const std::filesystem::path& exe) {
  std::string name = exe.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

}  // namespace

bool is_this_program(const ProcessInfo& info) {
  const std::string own = name_without_deleted(self_executable());
  if (own.empty()) return false;
  // The name it was started by; the kernel keeps 15 characters of it. It holds also once our
  // file was replaced, or when the process runs another copy of the same name.
  if (info.name == std::string_view(own).substr(0, 15)) return true;
  // Started under another name (through a link, or as a file named otherwise): the file it
  // runs has our name, or is our very file. Another user's process does not show it.
  if (!is_signalable_pid(info.pid)) return false;
  const std::string exe = fmt::format("/proc/{}/exe", info.pid);
  std::error_code ec;
  const auto theirs = std::filesystem::read_symlink(exe, ec);
  if (ec) return false;
  if (name_without_deleted(theirs) == own) return true;
  const FileIdentity their_file = file_identity(exe);
  // The link leads to the running image, which stays the same file for our whole life.
  static const FileIdentity our_file = file_identity("/proc/self/exe");
  return their_file.exists && our_file.exists && their_file.device == our_file.device &&
         their_file.file == our_file.file;
}

std::optional<bool> runs_our_file(std::uint32_t pid) {
  if (pid == current_pid()) return true;
  // The link leads to the running image, which stays the same file for the process's life.
  const FileIdentity theirs = file_identity(fmt::format("/proc/{}/exe", pid));
  static const FileIdentity ours = file_identity("/proc/self/exe");
  if (!theirs.exists || !ours.exists) return std::nullopt;
  return theirs.device == ours.device && theirs.file == ours.file;
}

}  // namespace yav::platform
