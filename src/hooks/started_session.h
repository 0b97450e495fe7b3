// Whether the hook runs inside a Claude Code session that yav itself started: a Psyche's
// turn (the wrapper sets YAV_PSYCHE_WRAPPER=1) or the echo commune's summariser (it sets
// YAV_ECHO_COMMUNE=1). There the plugin's hooks do nothing: no primer, picker or perch
// blocks, no environment export, no echo arming, no hand-out of messages, and no permission
// gate, whose allowances would widen a session yav started with narrower tools (the
// summariser reads an untrusted transcript).
#pragma once

namespace yav::hooks {

/// True when YAV_PSYCHE_WRAPPER is "1" or YAV_ECHO_COMMUNE is set and not empty.
bool is_yav_started_session();

}  // namespace yav::hooks
