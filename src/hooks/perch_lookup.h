// Which Self perch belongs to the running Claude Code session: by the Claude Code process
// above the hook, or by Claude Code's session id (with a small cache as the fast path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/perch_record.h"
#include "platform/file_clock.h"

namespace yav::hooks {

/// One perch that can belong to a session.
struct SelfPerch {
  std::string id;  ///< the record's `yav_id`
  yav::base::InfoJson info;
  std::filesystem::path dir;  ///< where its record lies
};

/// The perches with a `ready` entry whose state is not psyche, spine or touch, in
/// enumeration order, each under its record's `yav_id`.
std::vector<SelfPerch> list_self_perches();

/// The first listed Self perch (never a worker perch) whose `parent_pid` is `claude_pid`.
/// None when `claude_pid` is none.
std::optional<SelfPerch> find_perch_by_parent_pid(std::optional<std::uint32_t> claude_pid);
/// The same for the Claude Code process above this process.
std::optional<SelfPerch> find_perch_by_parent_pid();

/// The Self perch of a session: the cached perch when its record still holds the id; else
/// the first listed Self perch whose record holds it; else the perch of the Claude Code
/// process above, whose record then gets this session id. Worker perches, which carry
/// their parent's session id, are never the answer. A session found to own no perch is
/// answered without a scan for a few seconds while no writer bumps the perches' stamp;
/// `clock` gives the file times and the time that decide it.
std::optional<SelfPerch> find_perch_by_session(
    std::string_view session_id,
    const platform::FileClock& clock = platform::real_file_clock());

/// Sets the `session_id` of the Self perch record in `dir` (under its record lock, the rest
/// of the record kept). Refuses a record that is not a Self perch's. True when written.
bool patch_session_id(const std::filesystem::path& dir, std::string_view session_id);

/// Removes `<yavery>/.session-cache` and the note of sessions without a perch
/// (`<status>/.session-no-perch`); failures, a missing file included, are ignored.
void clear_session_cache();

/// True for the states a session's own perch has: listener, capsule, live.
bool is_session_perch_state(yav::base::PerchState state);

}  // namespace yav::hooks
