// The permission gate of `hook-check`: in Claude Code's default permission mode every
// `$YAV …` call would need the user's approval (no allow rule can match a command that starts
// with a variable). The gate answers "allow" for a Bash or Monitor call that is exactly one of
// yav's own invocations as the agent is taught them, and says nothing about anything else, so
// Claude Code asks as usual.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace yav::hooks {

/// Set to "0" in the environment Claude Code runs the hooks with, the gate never allows.
inline constexpr std::string_view kPermissionGateEnv = "YAV_PERMISSION_GATE";

/// The reason given with an "allow".
inline constexpr std::string_view kPermissionAllowReason = "yav's own command, as taught";

/// True when `command` is exactly one allowed invocation of this plugin's executable:
/// - the program is `$YAV` (`"$YAV"`, `${YAV}`, `"${YAV}"`), `$LIVE` (`${LIVE}`), or
///   `self_exe` itself, never another `yav`;
/// - the invocation is `list` (`--all`, `--offline`, `--here`, `--verbose`), `whoami`,
///   `live list` (the same flags), `live pick-spec [--resolve <id>]`, `send <target>`,
///   `send --reply-to <sender>`, or, naming `own_perch` as the agent's own id,
///   `send <target> <own>`, `send --reply-to <sender> <own>` (`--deferred` allowed),
///   `reply <sender> <own>`, `ring <target> <own>`, `poll <own> [listen] [--live] [--once]`,
///   `new-alarm <own> <time> [--] <words…>`, `live start|revive|psyche-download|commune <own>`;
/// - the body of send, reply, ring and live commune may come only as `echo '…' |` or
///   `printf '%s\n' '…' |` before the invocation (a single-quoted body may span lines), or
///   from a here-document whose body nothing expands;
/// - every other word is a literal: no `;`, `&`, `|` beyond that one pipe, no `$` but the
///   program's, no backquote, redirection, glob, comment or line after the invocation.
bool gate_allows_command(std::string_view command, std::string_view self_exe,
                         const std::optional<std::string>& own_perch);

/// Gives the perch that stopped while it was the session's, when the session has no perch of
/// its own; asked at most once, and only once a command names a perch as the session's own.
using StoppedPerchLookup = std::function<std::optional<std::string>()>;

/// The gate for one PreToolUse input: true when it is a Bash or Monitor call whose
/// `tool_input.command` `gate_allows_command` allows for this executable and `own_perch`, and
/// the gate is not switched off. Without `own_perch`, a command that names a perch as the
/// session's own is allowed also for the perch `stopped_perch` gives: a session whose agent
/// was stopped may start its listener again and speak as it.
bool gate_allows(std::string_view input, const std::optional<std::string>& own_perch,
                 const StoppedPerchLookup& stopped_perch = {});

}  // namespace yav::hooks
