// The per-agent start lock: one start, revive or stop of an agent at a time, and no wrapper
// hand-off while one is under way.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/path_lock.h"

namespace yav::live {

/// `status/.start-<id>.lock`, held by `live start` and its revive, `live stop`, and a
/// wrapper while it hands off.
std::filesystem::path agent_start_lock_file(std::string_view self_id);

/// The agent's start lock when nobody holds it now; none without waiting otherwise (a
/// start or revive is at work) or when it cannot be opened.
std::optional<platform::PathLock> try_lock_agent_start(std::string_view self_id);

}  // namespace yav::live
