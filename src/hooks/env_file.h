// The session's environment file (CLAUDE_ENV_FILE): the `export` lines through which the
// SessionStart hook gives the session's shell `YAV`, `LIVE` and `YAV_SESSION_ID`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::hooks {

/// `value` between double quotes for a POSIX shell: `\`, `"`, `$` and the backquote get a
/// backslash, so sourcing the line never runs anything. None for a value holding a line
/// break or a NUL, which no line of the file can carry.
std::optional<std::string> shell_double_quoted(std::string_view value);

/// `export NAME="value"` with `value` quoted as above; none when it cannot be quoted.
std::optional<std::string> export_line(std::string_view name, std::string_view value);

/// True for a session id as Claude Code gives them: 1 to 128 ASCII letters, digits, `-`
/// and `_`, not starting with `-`. Anything else is never written to a file or looked up.
bool is_plausible_session_id(std::string_view id);

/// The running executable's path; none when it cannot be told (or its file is gone).
std::optional<std::string> exported_executable_path();

/// Appends `export YAV="<exe>"` and `export LIVE="<exe> live"` to the file named by
/// CLAUDE_ENV_FILE (created when missing), in one write with O_APPEND, on a line of their
/// own even after a last line without its line feed; other hooks append to the same file at
/// the same time, so it is never rewritten. Nothing without the variable.
void write_env_vars(std::string_view exe);
/// `write_env_vars` of the running executable; nothing when its path cannot be told.
void write_env_vars();

/// Appends `export YAV_SESSION_ID="<id>"` when the hook input holds a plausible session id.
void write_session_id(std::string_view input);

/// The value of the last `export YAV="…"` line of an environment file's content (with the
/// quoting above undone); none without one.
std::optional<std::string> parse_yav_from_env_file(std::string_view contents);

}  // namespace yav::hooks
