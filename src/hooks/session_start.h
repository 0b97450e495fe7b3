// `plugin-session-start`, the SessionStart hook: the session's environment, its perch's
// session id, the switch to the newest installed version, the settings mirror, and the
// context the agent starts with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/reorientation.h"
#include "hooks/session_resume.h"

namespace yav::hooks {

/// What the SessionStart hook needs from the live-agent layer.
struct SessionStartServices {
  /// A live Self's stored context (see `session_resume.h`).
  PsycheContextSource psyche_context;
  /// The live-agent picker spec for the current directory, as compact JSON.
  std::function<std::string()> pick_spec_json;
  /// The running program's version (the primer names it); empty: no primer.
  std::string program_version;
};

/// The prior session id of the perch of this Claude Code process, before it is replaced:
/// its record's `session_id` when the input carries a plausible session id. Looked up by
/// the parent process only, since the lookup by session id would already rewrite it.
std::optional<std::string> snapshot_prior_session_id(std::string_view input);

/// Sets the session's perch record's `session_id` to the input's (by session id, else by
/// the parent process).
void refresh_info_json_session_id(std::string_view input);

/// The context the agent starts with.
struct SessionStartContext {
  std::string text;  ///< empty when there is nothing to say
  /// Set after a clear or compact of a Self: the re-orientation given.
  std::optional<Reorientation> reorientation;
};

/// After a clear or compact of a Self, its re-orientation; otherwise the picker block (when
/// its gate lets it through) and the active-perch blocks; then the further session blocks.
SessionStartContext session_start_context(std::string_view input,
                                          const SessionStartServices& services);

/// The handler: every step absorbs its own failures; the whole context goes out as one
/// SessionStart JSON object, so that Claude Code reads all of it the same way. Status 0.
int run_plugin_session_start(const SessionStartServices& services);

}  // namespace yav::hooks
