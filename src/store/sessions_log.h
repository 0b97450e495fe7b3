// The per-agent sessions log `agents/<id>/sessions.log`: one JSON row per (session,
// trigger), sealed into one commit per Psyche generation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "store/tracked_error.h"

namespace yav::store {

/// One row of the log.
struct SessionEntry {
  std::string ts;            ///< UTC "%Y-%m-%dT%H:%M:%SZ" of the last write
  std::string session_uuid;  ///< stored as given
  std::string trigger;       ///< "boot", "pulse", "commune" or "signoff"
  bool operator==(const SessionEntry&) const = default;
};

/// The developer's rendering of a row.
std::string debug_string(const SessionEntry& entry);

/// True for exactly "boot", "pulse", "commune" and "signoff".
bool validate_trigger(std::string_view trigger);

/// `{"ts":…,"session_uuid":…,"trigger":…}` and a line feed.
std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger);
/// The lines of all rows, in order.
std::string compose_session_lines(const std::vector<SessionEntry>& rows);
/// The rows of a log's text; lines that are not a row are dropped.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

/// Adds the row (session, trigger) or refreshes its time where it stands. Never commits.
tl::expected<void, TrackedError> append_session_entry(std::string_view agent_id,
                                                      std::string_view session_uuid,
                                                      std::string_view trigger);

/// `append_session_entry` into the agent's worktree `worktree`, which the caller ensured
/// for the same piece of work (a Psyche turn ensures it once for all its store work).
tl::expected<void, TrackedError> append_session_entry_in(const std::filesystem::path& worktree,
                                                         std::string_view session_uuid,
                                                         std::string_view trigger);

/// Commits the current rows as "sessions: <id> seal gen <n>" and empties the log; does
/// nothing when the log is missing or holds only white space.
tl::expected<void, TrackedError> seal_and_rotate(std::string_view agent_id,
                                                 std::uint32_t generation);

}  // namespace yav::store
