#include "base/parent_process.h"

#include <unordered_set>

namespace yav::base {
namespace {

// The name test lower-cases ASCII only: no other character lower-cases to a letter of
// "claude", so the prefix test agrees with full Unicode case mapping.
bool starts_with_claude(std::string_view name) {
  static constexpr std::string_view kPrefix = "claude";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> get_parent_pid(const platform::ProcessSource& source) {
  std::uint32_t current = source.self_pid();
  std::unordered_set<std::uint32_t> visited;
  std::optional<std::uint32_t> fallback;
  auto row = source.lookup(current);
  for (int step = 0; step < 10; ++step) {
    if (!visited.insert(current).second) break;
    if (!row) break;
    std::uint32_t parent = row->parent_pid;
    // Pid 1 is where orphans are re-parented: the real owner is gone.
    if (parent == 0 || parent == 1) break;
    if (!fallback) fallback = parent;
    // Each process is read once: the parent's row is the next step's own.
    row = source.lookup(parent);
    if (row && starts_with_claude(row->name)) return parent;
    current = parent;
  }
  return fallback;
}

std::optional<std::uint32_t> get_parent_pid() {
  return get_parent_pid(platform::RealProcessSource{});
}

bool is_claude_code_process(std::uint32_t pid) {
  auto info = platform::read_process(pid);
  return info && starts_with_claude(info->name);
}

bool is_claude_code_program(std::string_view name) {
  return starts_with_claude(name);
}

}  // namespace yav::base
