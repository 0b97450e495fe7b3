// Mirrors the exported `YAV` and `LIVE` paths into the `env` object of Claude Code's own
// user settings, `settings.json` in Claude Code's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::hooks {

/// The settings text `text` with the `YAV` and `LIVE` entries of its `env` object holding
/// `expected_yav` and `expected_live`, or none when they already do. Only those values (or
/// the members added for them, in the file's own layout) change: every other byte stays,
/// numbers and repeated keys as written; an `env` that is not an object becomes one holding
/// just the two entries. An error text when the file cannot be edited so (not one JSON
/// object, `env` repeated, `YAV` or `LIVE` repeated).
tl::expected<std::optional<std::string>, std::string> edit_settings_text(
    std::string_view text, std::string_view expected_yav, std::string_view expected_live);

/// Claude Code's settings file: CLAUDE_CONFIG_DIR/settings.json when that is set and not
/// empty, else <home>/.claude/settings.json with USERPROFILE (when set at all) or HOME as
/// <home>; none without one.
std::optional<std::filesystem::path> claude_settings_path();

/// Reads the `YAV` value of the environment file and brings the settings in step with it
/// (`edit_settings_text`). The file is never created, and it is replaced whole (written
/// beside it, renamed into place, its permissions kept), so a crash or a concurrent session
/// never leaves it half written; a change that another writer made meanwhile is not
/// overwritten. One line on standard error for what happened (nothing when nothing had to
/// change), also why a file was left as it is.
void sync_settings_json();

}  // namespace yav::hooks
