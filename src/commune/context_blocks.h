// What the history store holds for a Self, shown as the two CURRENT blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yav::commune {

/// Shown when the Self has no stored live context yet.
inline constexpr std::string_view kFirstCommune = "(none \u2014 first commune)";
/// Shown when the Self has no context file in its project yet.
inline constexpr std::string_view kFirstCommuneInProject = "(none \u2014 first commune in project)";

/// The Self's project for its context blocks: the `cwd` of its perch record, else the first
/// repository name of the current directory ("tracked" only when the current directory
/// itself yields a project name).
std::optional<std::string> current_context_project(std::string_view self_id);

/// "CURRENT_LIVE_CONTEXT:\n" and the stored live context (without its routing marker), then,
/// when a project resolves, "\n\nCURRENT_PROJECT_CONTEXT (name={}):\n" and the Self's file of
/// that project; the first-commune texts where nothing can be read. Never fails.
std::string build_current_context_blocks(std::string_view self_id);

}  // namespace yav::commune
