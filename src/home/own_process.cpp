#include "home/own_process.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#include "home/layout.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;

bool plays(const std::vector<std::string>& args, OwnRole role, std::string_view id) {
  switch (role) {
    case OwnRole::Listener:
      return listener_id(args) == id;
    case OwnRole::PsycheWrapper:
      return args.size() >= 3 && args[1] == "_psyche-wrapper" && args[2] == id;
    case OwnRole::Spine:
      return args.size() >= 4 && args[1] == "_spine-wrapper" && args[2] == id;
    case OwnRole::Touch:
      return args.size() >= 4 && args[1] == "_touch-wrapper" && args[3] == id;
  }
  return false;
}

}  // namespace

std::optional<std::string> listener_id(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "poll") return std::nullopt;
  static constexpr std::string_view kValued[] = {"timeout", "session-id", "pulse-interval",
                                                 "parent"};
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) return std::string(arg);
    if (arg.find('=') != std::string_view::npos) continue;
    std::string name(arg.substr(2));
    std::replace(name.begin(), name.end(), '_', '-');
    if (std::find(std::begin(kValued), std::end(kValued), name) != std::end(kValued)) ++i;
  }
  return std::nullopt;
}

bool runs_own_program(std::uint32_t pid) {
  if (pid == platform::current_pid() || !platform::is_process_alive(pid)) return false;
  auto info = platform::read_process(pid);
  return info && platform::is_this_program(*info) && !info->before_exec &&
         !platform::is_child_supervisor(pid);
}

bool serves_this_home(std::uint32_t pid) {
  auto environment = platform::read_environment(pid);
  if (!environment) return false;
  auto theirs = home_named_by(
      [&](const std::string& name) { return platform::environment_value(*environment, name); });
  if (!theirs) return false;
  if (theirs->is_relative()) *theirs = platform::working_dir_of(pid) / *theirs;
  // A home named with a trailing separator is the same folder; Windows cannot examine a
  // folder by such a name, so the separator goes first.
  while (theirs->has_relative_path() && !theirs->has_filename()) *theirs = theirs->parent_path();
  std::error_code ec;
  return fs::equivalent(*theirs, qvl_home(), ec) && !ec;
}

bool is_own_process(std::uint32_t pid, OwnRole role, std::string_view id) {
  if (!runs_own_program(pid)) return false;
  auto args = platform::read_command_line(pid);
  return args && plays(*args, role, id) && serves_this_home(pid);
}

std::vector<std::uint32_t> own_processes(OwnRole role, std::string_view id) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : platform::list_process_ids()) {
    if (is_own_process(pid, role, id)) out.push_back(pid);
  }
  return out;
}

bool wait_for_end(std::uint32_t pid, std::chrono::steady_clock::time_point deadline) {
  while (platform::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace yav::home
