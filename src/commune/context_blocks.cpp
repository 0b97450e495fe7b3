/*
 * Builds the text of a Self's two CURRENT blocks from files under its own worktree and the
 * worktree of its project. The project is looked up first from the Self's perch record and then
 * from the repository names of the current directory. Any path, id or read that fails falls back
 * to a fixed first-commune text, so the caller always gets both headers it can get.
 */
#include "commune/context_blocks.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/perch_id.h"
#include "home/layout.h"
#include "home/marker_strip.h"
#include "home/project_name.h"
#include "platform/utf8_path.h"

namespace yav::commune {
namespace fs = std::filesystem;
namespace {

std::string stored_body(const home::PathResult& folder, std::string_view file,
                        std::string_view fallback) {
  // An unresolved folder or an unreadable file both give the fallback, so this helper has no
  // failure of its own.
  if (!folder) return std::string(fallback);
  auto text = home::read_context_body_stripped(*folder / platform::path_from_utf8(file));
  return text ? *text : std::string(fallback);
}

}  // namespace

std::optional<std::string> current_context_project(std::string_view self_id) {
  if (auto name = home::resolve_self_project_name_via_info_cwd(self_id)) return name;
  auto names = home::derive_current_repo_names();
  if (names.empty()) return std::nullopt;
  // Any first name other than "tracked" is used at once; "tracked" counts only when the current
  // directory itself yields a project name.
  if (names.front() != "tracked") return names.front();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || !home::project_name_from_cwd_path(cwd)) return std::nullopt;
  return names.front();
}

std::string build_current_context_blocks(std::string_view self_id) {
  // With an invalid id no path is built from it: both blocks show their first-commune texts,
  // though the project block still appears when a project resolves.
  const bool valid = static_cast<bool>(base::validate_id(self_id));
  std::string live =
      valid ? stored_body(home::agent_worktree_path(self_id), "live_context.md", kFirstCommune)
            : std::string(kFirstCommune);
  std::string blocks = fmt::format("CURRENT_LIVE_CONTEXT:\n{}", live);
  auto project = current_context_project(self_id);
  if (!project) return blocks;
  std::string body = valid ? stored_body(home::project_worktree_path(*project),
                                         fmt::format("{}.md", self_id), kFirstCommuneInProject)
                           : std::string(kFirstCommuneInProject);
  blocks += fmt::format("\n\nCURRENT_PROJECT_CONTEXT (name={}):\n{}", *project, body);
  return blocks;
}

}  // namespace yav::commune
