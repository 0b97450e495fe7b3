/*
 * Decides what a SessionStart hook adds after a clear or compact, and whether to offer the
 * live-agent picker at a fresh startup. reorient_if_needed reads the hook input, turns away
 * subagent and team sessions, finds the Self perch by session id or parent process, reads its info
 * file for liveness and builds the block. follow_up_reorientation runs after printing: for a live
 * perch it asks the Psyche for an echo commune through transport delivery and triggers the sync
 * offer. The picker's gate takes an environment snapshot, the parsed input fields and a perch
 * flag, so should_emit_auto_pick itself reads nothing.
 */
#include "hooks/reorientation.h"

#include <fmt/format.h>

#include <exception>

#include "base/perch_record.h"
#include "base/print.h"
#include "home/layout.h"
#include "hooks/hook_input.h"
#include "hooks/session_blocks.h"
#include "hooks/session_resume.h"
#include "platform/system.h"
#include "transport/delivery.h"

namespace yav::hooks {

namespace {

// Fixed start of the request body; the prior session id follows the equals sign directly.
constexpr std::string_view kFirePrefix = "FIRE_ECHO_COMMUNE_NOW prior_session=";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool present(const char* name) {
  return platform::get_env(name).has_value();
}

}  // namespace

// Positions 8, 13, 18 and 23 must be '-' and the other 32 bytes hexadecimal digits of either case,
// so a braced id or one without hyphens already fails the length check.
bool is_claude_uuid_shape(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid,
                                                        std::string_view source_token) {
  // Only a UUID-shaped id is embedded, so the body never carries spaces or any other text from the
  // id.
  if (!is_claude_uuid_shape(prior_uuid)) return std::nullopt;
  return fmt::format("{}{} forward_to_self=true source={}", kFirePrefix, prior_uuid, source_token);
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_uuid,
                                std::string_view source_token) {
  auto body = build_fire_echo_commune_body(prior_uuid, source_token);
  if (!body) {
    base::print(stderr, "[FIRE-EC] malformed prior_session, skipping\n");
    std::fflush(stderr);
    return;
  }
  try {
    (void)transport::deliver_body(std::string(self_id) + "-psyche", self_id, *body);
  } catch (const std::exception&) {
    // The hook goes on whatever became of the request.
  }
}

std::optional<SelfPerch> resolve_agent_id_for_reorientation() {
  // An empty YAV_SESSION_ID counts as unset; a set id that matches no perch falls through to the
  // parent-process lookup.
  if (auto sid = platform::get_env_nonempty("YAV_SESSION_ID")) {
    if (auto found = find_perch_by_session(*sid)) return found;
  }
  return find_perch_by_parent_pid();
}

std::optional<Reorientation> reorient_if_needed(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The fields are read once; the checks below turn away malformed input, any agent_type, a team
  // member's session, and any source but clear or compact.
  const HookFields fields = read_hook_fields(input, {"source", "agent_type"});
  if (fields.malformed) return std::nullopt;
  if (fields.get("agent_type")) return std::nullopt;
  if (present("CLAUDE_CODE_TEAM_NAME")) return std::nullopt;
  const auto source = fields.get("source");
  if (!source || (*source != "clear" && *source != "compact")) return std::nullopt;
  auto perch = resolve_agent_id_for_reorientation();
  if (!perch) return std::nullopt;
  // A missing or unreadable info file leaves the perch treated as not live, so it gets the
  // non-live block and no follow-up.
  bool is_live = false;
  if (auto info = base::read_info_file(home::info_file_at(perch->dir))) {
    is_live = info->state == base::PerchState::Live;
  }
  return Reorientation{perch->id, is_live, *source, reorientation_block(perch->id, is_live)};
}

void follow_up_reorientation(const Reorientation& r,
                             const std::optional<std::string>& prior_session_id) {
  // A live perch without a prior session id still gets the sync offer; only the echo commune
  // request needs the id.
  if (!r.is_live) return;
  if (prior_session_id) dispatch_fire_echo_commune(r.perch_id, *prior_session_id, r.source);
  offer_sync_after_reorientation(r.perch_id);
}

// Only presence is recorded, so a variable set to "0" still blocks the picker.
AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  return {present("YAV_HANDOFF_CHILD"), present("QVL_TRAMPOLINE_GUARD"),
          present("YAV_ECHO_COMMUNE"), present("YAV_SKIP_RESUME"),
          present("CLAUDE_CODE_TEAM_NAME")};
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view input) {
  const HookFields fields = read_hook_fields(input, {"source", "agent_type"});
  return {fields.get("source"), fields.get("agent_type")};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch) {
  // An absent source, as from empty or malformed input, compares unequal to "startup" and blocks
  // the picker.
  if (src.source != "startup") return false;
  if (src.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  // The parent-process check comes last, as the caller supplies it already computed.
  return !parent_pid_has_active_perch;
}

// The spec is inserted verbatim, without escaping, between the two tags.
std::string auto_pick_block(std::string_view pick_spec_json) {
  return fmt::format("<qvl-live-auto-pick>\n{}\n</qvl-live-auto-pick>", pick_spec_json);
}

}  // namespace yav::hooks
