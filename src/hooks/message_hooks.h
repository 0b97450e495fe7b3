// The PreToolUse and UserPromptSubmit hooks: waiting messages of the session's perch handed
// to the agent as a `<yav_messages>` block before its next tool call or prompt.
#pragma once

#include <functional>

#include "hooks/perch_lookup.h"

namespace yav::hooks {

/// `hook-check`. Finds the session's Self perch from the hook input; only when its
/// `.has-messages` or `.has-deferred` marker is set does it open the spool and hand out what
/// fits one block, as PreToolUse context. Prints nothing else; always status 0.
int run_hook_check();

/// Starts the background pull of a live perch's stored history (never waits for it).
using StartPull = std::function<void(const SelfPerch&)>;

/// `hook-prompt`: the same as UserPromptSubmit context, after starting `start_pull` for a
/// live perch.
int run_hook_prompt(const StartPull& start_pull);

/// The default `StartPull`: `yav sync-pull-async --agent <id> [--project <name>]`, detached,
/// with no standard stream shared with the hook.
void start_sync_pull_async(const SelfPerch& perch);

}  // namespace yav::hooks
