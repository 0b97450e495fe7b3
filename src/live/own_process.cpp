/*
 * Recognises this home's own wrapper processes by combining process-table reads with a match on
 * command-line words. own_processes runs every listed pid through the same check, so the two
 * always agree.
 */
#include "live/own_process.h"

#include <string>

#include "base/text.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "transport/commands.h"

namespace yav::live {
namespace {

bool plays(const std::vector<std::string>& args, OwnRole role, std::string_view id) {
  switch (role) {
    case OwnRole::PsycheWrapper:
      // args[0] is the program itself. The Psyche wrapper and Spine match the id in args[2], a
      // Touch in args[3]. Spine and Touch both need at least four words.
      return args.size() >= 3 && args[1] == "_psyche-wrapper" && args[2] == id;
    case OwnRole::Spine:
      return args.size() >= 4 && args[1] == "_spine-wrapper" && args[2] == id;
    case OwnRole::Touch:
      return args.size() >= 4 && args[1] == "_touch-wrapper" && args[3] == id;
  }
  return false;
}

}  // namespace

bool is_own_process(std::uint32_t pid, OwnRole role, std::string_view id) {
  // Its own pid and dead pids are rejected before any process details are read.
  if (pid == platform::current_pid() || !platform::is_process_alive(pid)) return false;
  auto info = platform::read_process(pid);
  if (!info || !platform::is_this_program(*info)) return false;
  auto args = platform::read_command_line(pid);
  return args && plays(*args, role, id) && !platform::is_child_supervisor(pid) &&
         transport::serves_this_home(pid);
}

std::vector<std::uint32_t> own_processes(OwnRole role, std::string_view id) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : platform::list_process_ids()) {
    if (is_own_process(pid, role, id)) out.push_back(pid);
  }
  return out;
}

bool is_claude_code_process(std::uint32_t pid) {
  auto info = platform::read_process(pid);
  return info && base::ascii_lower(info->name).starts_with("claude");
}

}  // namespace yav::live
