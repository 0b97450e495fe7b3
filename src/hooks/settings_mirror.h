// Mirrors the exported `YAV` and `LIVE` paths into the `env` object of Claude Code's own
// user settings, `settings.json` in Claude Code's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace yav::hooks {

/// The new content of the settings for the expected `YAV` and `LIVE`, or none when nothing
/// is to change (the entries already hold them, or `current` is not an object). Every other
/// key of the root and every other entry of `env` keep their values and positions.
std::optional<base::Json> compute_settings_update(const base::Json& current,
                                                  std::string_view expected_yav,
                                                  std::string_view expected_live);

/// Claude Code's settings file: CLAUDE_CONFIG_DIR/settings.json when that is set and not
/// empty, else <home>/.claude/settings.json with USERPROFILE (when set at all) or HOME as
/// <home>; none without one.
std::optional<std::filesystem::path> claude_settings_path();

/// Reads the `YAV` value of the environment file and brings the settings in step with it.
/// The file is never created, and it is replaced whole (written beside it, renamed into
/// place, its permissions kept), so a crash or a concurrent session never leaves it half
/// written; a change that another writer made meanwhile is not overwritten. One line on
/// standard error for what happened (nothing when nothing had to change).
void sync_settings_json();

}  // namespace yav::hooks
