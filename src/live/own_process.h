// Which running process is one of this home's own supervisors. A pid read from a record (a
// wrapper pid file, a Spine or Touch perch) may be stale, reused by an unrelated process, or
// crafted to name another home's process; it is believed, and signalled, only after this
// check.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace yav::live {

/// The part a process of this program plays, by the words it was started with.
enum class OwnRole {
  PsycheWrapper,  ///< `_psyche-wrapper <self_id> …`
  Spine,          ///< `_spine-wrapper <spine_id> <touch_id>`
  Touch,          ///< `_touch-wrapper <spine_id> <touch_id>`
};

/// True when `pid` runs (not this process, not a zombie), is this program (by its process
/// name, also after our own file was replaced), was started in `role` for `id` (a Touch by
/// its own id, the second word), is not one of the copies that supervise a child for it,
/// and serves this home.
bool is_own_process(std::uint32_t pid, OwnRole role, std::string_view id);

/// Every process of the machine for which `is_own_process(pid, role, id)` holds.
std::vector<std::uint32_t> own_processes(OwnRole role, std::string_view id);

/// True when `pid` is a Claude Code process (its name, lower-cased, begins with "claude").
bool is_claude_code_process(std::uint32_t pid);

}  // namespace yav::live
