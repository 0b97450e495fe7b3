// The live-agent picker spec: which agent id to offer when a live agent is about
// to start in the current repository, shaped for Claude Code's AskUserQuestion tool.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace yav::live {

/// One object of kind "auto", "pick", "all-live" or "prompt-new", from the current
/// directory's `.claude/LIVE_AGENT_IDS.json` and the perches.
base::Json build_pick_spec();

/// `build_pick_spec`, or with a name the "resolve" object: where that name is known (this
/// repository's history, a running perch, other repositories).
base::Json build_spec(const std::optional<std::string>& resolve);

/// `live pick-spec [--resolve <name>]`: the picker JSON as one compact line on
/// standard output; status 0.
int run_pick_spec(const std::optional<std::string>& resolve);

}  // namespace yav::live
