// What a starting session is told about the perches it already owns: one block per Self
// perch of its Claude Code process, a live Self's stored Psyche context, and a warning when
// a live perch has lost its listener.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace yav::hooks {

/// A live agent's stored context as injected into a session (without its Pulse Log); none
/// when nothing is stored. The live-agent layer provides it.
using PsycheContextSource = std::function<std::optional<std::string>(std::string_view self_id)>;

/// `<yav-active-perch id=… live="false">` block, ending with a line feed.
std::string non_live_perch_block(std::string_view id);
/// `<yav-active-perch id=… live="true">` block, ending with a line feed.
std::string live_perch_block(std::string_view id);
/// `<psyche-context id=…>`: the payload without trailing white space, the closing tag
/// directly after it, and a line feed.
std::string psyche_context_block(std::string_view id, std::string_view payload);
/// `<yav_orphan_warning id=…>` block, ending with a line feed.
std::string orphan_warning_block(std::string_view id);
/// `<quorvanel-reorientation id=… live=…>`: the re-orientation after a clear or compact.
std::string reorientation_block(std::string_view id, bool is_live);

/// The active-perch context for the Claude Code process `claude_pid` (none: every perch
/// passes the parent test): the blocks of every attached Self perch in enumeration order.
/// Each live perch is recorded as reattached in `.claude/LIVE_AGENT_IDS.json` of the current
/// directory before its blocks.
std::string active_perch_context(const PsycheContextSource& psyche_context,
                                 std::optional<std::uint32_t> claude_pid);

/// `session-resume`: reads the hook input and prints the active-perch context for the
/// Claude Code process above this one as plain text; nothing when YAV_SKIP_RESUME is set
/// (whatever its value), as at a session start. Always status 0.
int run_session_resume(const PsycheContextSource& psyche_context);

}  // namespace yav::hooks
