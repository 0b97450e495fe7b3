// The further blocks of a session start: the place where the sync offer and the primer join
// the context that the SessionStart hook gives the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::hooks {

/// What the SessionStart hook knew when it built the agent's context.
struct SessionStartFacts {
  std::string_view input;               ///< the hook input as read
  std::optional<std::string> perch_id;  ///< the re-oriented perch, when there was one
  bool is_live = false;                 ///< that perch is a live Self
  bool reoriented = false;              ///< the start was a clear or compact of a Self perch
  std::string_view program_version;     ///< the running program's version; empty: unknown
};

/// Blocks appended, in order, to the session start's context after the re-orientation or
/// the resume blocks: the primer, at the machine's first session start (never in an echo
/// commune's own run, nor without a known version).
std::vector<std::string> extra_session_blocks(const SessionStartFacts& facts);

/// Called once a live perch has been re-oriented after a clear or compact: the perch is sent
/// the sync offer when it is due (see `sync_prompt.h`).
void offer_sync_after_reorientation(std::string_view perch_id);

}  // namespace yav::hooks
