/*
 * Builds the stamp for a Self by starting from `store::stamp()` of the current directory and
 * replacing its project in priority order: first the project found through the `cwd` of the Self's
 * perch record, then that record's legacy "project" text, and last the current directory's own
 * project. The helper `legacy_project` reads and parses the record itself, and rejects a missing,
 * non-object, empty or non-string project.
 */
#include "commune/self_project_stamp.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/json.h"
#include "home/layout.h"
#include "home/project_name.h"
#include "home/text_file.h"
#include "platform/utf8_path.h"

namespace yav::commune {
namespace fs = std::filesystem;
namespace {

// The legacy "project" text of the Self's perch record, when it may be used.
std::optional<std::string> legacy_project(std::string_view self_id) {
  auto file = home::info_file(self_id);
  if (!file) return std::nullopt;
  auto text = home::read_utf8_file(*file);
  if (!text) return std::nullopt;
  auto json = base::parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto project = json->find("project");
  if (project == json->end() || !project->is_string()) return std::nullopt;
  std::string name = project->get<std::string>();
  if (name.empty()) return std::nullopt;
  auto cwd = json->find("cwd");
  // A legacy "tracked" is refused only when the record holds a string `cwd` that yields no
  // project. With no `cwd`, or a non-string one, "tracked" is accepted as it stands.
  if (name == "tracked" && cwd != json->end() && cwd->is_string() &&
      !home::project_name_from_cwd_path(platform::path_from_utf8(cwd->get<std::string>()))) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

store::Stamp resolve_self_project_stamp(std::string_view self_id) {
  store::Stamp stamp = store::stamp();
  if (auto name = home::resolve_self_project_name_via_info_cwd(self_id)) {
    stamp.project = *name;
  } else if (auto legacy = legacy_project(self_id)) {
    stamp.project = *legacy;
  } else if (stamp.project == "tracked") {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec || !home::project_name_from_cwd_path(cwd)) stamp.project.clear();
  }
  return stamp;
}

}  // namespace yav::commune
