// Re-orientation of a Self after /clear or /compact, and the live-agent picker offered at
// the start of a fresh session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hooks/perch_lookup.h"

namespace yav::hooks {

/// Exactly 36 bytes, hyphens at 8, 13, 18 and 23, ASCII hexadecimal digits elsewhere.
bool is_claude_uuid_shape(std::string_view text);

/// "FIRE_ECHO_COMMUNE_NOW prior_session=<id> forward_to_self=true source=<token>"; none
/// when the id is not UUID-shaped.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid,
                                                        std::string_view source_token);

/// Asks the Psyche of `self_id` for an echo commune of the session that just ended. A
/// malformed id prints "[FIRE-EC] malformed prior_session, skipping" on standard error and
/// sends nothing; a failed delivery is silent.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_uuid,
                                std::string_view source_token);

/// The Self perch to re-orient: by YAV_SESSION_ID when set, else by the parent process.
std::optional<SelfPerch> resolve_agent_id_for_reorientation();

/// What the re-orientation step gives: the perch it handled and its block.
struct Reorientation {
  std::string perch_id;
  bool is_live = false;
  std::string source;  ///< "clear" or "compact"
  std::string block;
};

/// After a clear or compact of a session that is not an agent's and not a team member's,
/// with a Self perch: its re-orientation block. None otherwise.
std::optional<Reorientation> reorient_if_needed(std::string_view input);

/// Once the block is printed, for a live perch: the echo commune of `prior_session_id` is
/// requested from its Psyche and the sync offer made.
void follow_up_reorientation(const Reorientation& r,
                             const std::optional<std::string>& prior_session_id);

/// Which variables of the environment the picker's gate looks at (present, whatever value).
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     ///< YAV_HANDOFF_CHILD
  bool trampoline_guard = false;  ///< QVL_TRAMPOLINE_GUARD
  bool echo_commune = false;      ///< YAV_ECHO_COMMUNE
  bool skip_resume = false;       ///< YAV_SKIP_RESUME
  bool team_name = false;         ///< CLAUDE_CODE_TEAM_NAME
  static AutoPickEnvSnapshot capture();
};

/// `source` and `agent_type` of the hook input; both absent when it is empty or malformed.
struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
};
AutoPickSourceInput parse_auto_pick_source_input(std::string_view input);

/// The gate: a fresh "startup" of the user's own session, with no guard variable and no
/// perch attached to its Claude Code process.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch);

/// "<qvl-live-auto-pick>", LF, the picker spec, LF, "</qvl-live-auto-pick>".
std::string auto_pick_block(std::string_view pick_spec_json);

}  // namespace yav::hooks
