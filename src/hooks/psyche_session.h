// Whether the hook runs inside a Psyche's own Claude Code session. The wrapper sets
// YAV_PSYCHE_WRAPPER=1 for each Psyche turn; there the plugin's hooks do nothing: no
// primer, picker or perch blocks, no environment export, no echo arming.
#pragma once

namespace yav::hooks {

/// True when YAV_PSYCHE_WRAPPER is "1".
bool is_psyche_session();

}  // namespace yav::hooks
