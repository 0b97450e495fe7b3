/*
 * Finds the project's own `.claude` folder and the agent-ids file in it, and words the warning
 * shown when that folder is refused. `own_agent_ids_file` takes its answer from `own_claude_dir`,
 * so both refuse the same folders.
 */
#include "live/project_claude.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "home/layout.h"

namespace yav::live {
namespace fs = std::filesystem;

std::optional<fs::path> own_claude_dir(const fs::path& project) {
  fs::path dir = project / ".claude";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  // Tested before `ec`, so a folder that is not there yet is accepted whatever `ec` holds;
  // `symlink_status` never follows a link, so a link reads as a symlink here and is refused.
  if (status.type() == fs::file_type::not_found) return dir;
  if (ec || status.type() != fs::file_type::directory) return std::nullopt;
  return dir;
}

std::optional<fs::path> own_agent_ids_file(const fs::path& project) {
  auto dir = own_claude_dir(project);
  if (!dir) return std::nullopt;
  return *dir / "LIVE_AGENT_IDS.json";
}

std::string linked_claude_warning(const fs::path& project, std::string_view skipped) {
  return fmt::format(
      "WARNING: {}/.claude is a symbolic link or not a folder; left alone, so {} "
      "(continuing)\n",
      home::to_forward_slash(project), skipped);
}

}  // namespace yav::live
