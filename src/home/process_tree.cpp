/*
 * Reads the process table one step up from a pid, and keeps only those listeners of an id whose
 * starter is a given listener.
 */
#include "home/process_tree.h"

#include "home/own_process.h"
#include "platform/child.h"
#include "platform/process.h"

namespace yav::home {

std::optional<std::uint32_t> starter_of(std::uint32_t pid) {
  auto row = platform::read_process(pid);
  if (!row) return std::nullopt;
  auto parent = platform::read_process(row->parent_pid);
  // When the parent is a child supervisor, the supervisor's own parent counts as the starter.
  if (parent && platform::is_child_supervisor(*parent)) return parent->parent_pid;
  return row->parent_pid;
}

std::vector<std::uint32_t> successors_of(std::uint32_t pid, std::string_view id) {
  std::vector<std::uint32_t> found;
  for (std::uint32_t other : own_processes(OwnRole::Listener, id)) {
    if (starter_of(other) == pid) found.push_back(other);
  }
  return found;
}

}  // namespace yav::home
