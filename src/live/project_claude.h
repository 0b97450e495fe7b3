// The project's `.claude` folder as the live commands use it: only the project's own folder.
// A `.claude` that is a symbolic link leads somewhere else (another project, a shared or
// hostile folder); nothing is read from it or written into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::live {

/// `<project>/.claude` when it is a real folder or not there yet; none when it is a symbolic
/// link or anything other than a folder.
std::optional<std::filesystem::path> own_claude_dir(const std::filesystem::path& project);

/// `<project>/.claude/LIVE_AGENT_IDS.json` under the same rule.
std::optional<std::filesystem::path> own_agent_ids_file(const std::filesystem::path& project);

/// One line for standard error saying that a linked `.claude` of `project` was left alone,
/// and what was therefore not done.
std::string linked_claude_warning(const std::filesystem::path& project, std::string_view skipped);

}  // namespace yav::live
