// The SessionEnd hook: a Claude Code session that ends stops and cleans its own perches.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace yav::hooks {

/// The session clean-up, which `main.cpp` passes in: cleans the perches of `session_id` and
/// returns how many it found. With `finish` false it only soft-stops them, which takes no
/// time; with it, it also wakes the Psyche wrapper of a live Self, ends their listeners and
/// removes working perches.
using SessionCleanup = std::function<std::size_t(const std::string& session_id, bool finish)>;

/// `hook-session-end` on the hook JSON `input`. Nothing happens for a `/clear` (reason
/// "clear": the conversation, and its live agent, go on in the next session) or without a
/// session id. Otherwise the session's perches, its live Self among them, are soft-stopped
/// at once (senders spool, `list` shows them offline) and, when there were any, a detached
/// `hook-session-end --session-id <id>` finishes the job: Claude Code gives a SessionEnd hook
/// 1.5 s, less than ending a listener or waking a wrapper may take. The session's own Self
/// perch is looked up as the other hooks find it first, so one whose record a restarted
/// listener gave another session id is still found. Always 0.
int run_hook_session_end(std::string_view input, const SessionCleanup& cleanup);

/// `run_hook_session_end` of the hook JSON on standard input.
int run_hook_session_end(const SessionCleanup& cleanup);

/// `hook-session-end --session-id <id>`: the follow-up, which finishes the clean-up. Always 0.
int run_hook_session_end_follow_up(const std::string& session_id, const SessionCleanup& cleanup);

}  // namespace yav::hooks
