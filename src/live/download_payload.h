// The download payload: the text that turns a new Claude Code session back into a live
// agent, built from the agent's stored context in the history store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/stamp.h"

namespace yav::live {

/// Answered on standard error when an agent has nothing stored: the prefix, the id, then
/// " (no stored context)". Not the fork's "NO_CONTEXT:".
inline constexpr std::string_view kNoContextPrefix = "NO-CONTEXT:";

/// The twelve lines that ask the Self to offer catching up on a project that moved on.
extern const std::string_view kDriftDirective;

/// Whether the stored stamp and the current one name the same project but differ in branch,
/// head commit or machine (the head subject plays no part).
bool has_drifted(const store::Stamp& stored, const store::Stamp& current);

/// What a download found of an agent.
struct Download {
  /// None when nothing of the agent could be read.
  std::optional<std::string> payload;
  /// One "STORE_FAILED:<id> (…)" line (without its line feed) for each slice that is stored
  /// but could not be read: the agent's own context (its worktree could not be set up while
  /// the store holds something of it, or a stored file exists and does not read), then the
  /// agent's file of the current project. Empty when all that is stored was read.
  std::vector<std::string> unreadable;
};

/// The payload for `self_id`, read in the current directory: memformat, stored and current
/// stamps, the drift directive, the stored body, the current project's context of the agent
/// and the pending drop files. The agent's worktree is made (or mended) before it is read, so
/// that what a recovery or a salvage brings back from its branch is in this payload. No
/// payload when nothing of the agent is read (no memformat, no body, no project file, no
/// pending drop file) or the id fails the agent-id rule. Pending drop files are copied into
/// the stored context once; they are never deleted here.
Download download(std::string_view self_id);

/// `download(self_id).payload`.
std::optional<std::string> download_payload(std::string_view self_id);

/// The download's STORE_FAILED lines, then its payload without the Pulse Log section (and
/// everything after it): the form a resumed session is given. None when both are empty.
std::optional<std::string> download_payload_for_injection(std::string_view self_id);

}  // namespace yav::live
