/*
 * Keeps "don't ask again" per agent and project as empty marker files under the home's
 * suppressions folder. Both names are escaped and joined by suppression_marker_name, so
 * is_suppressed and suppress_drift_result reach the same path for a pair. Both check the agent id
 * and the project name before touching the file system.
 */
#include "live/drift_suppression.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/perch_id.h"
#include "home/layout.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"

namespace yav::live {
namespace fs = std::filesystem;
namespace {

// '_' is escaped so "__" can only be the separator, and '%' so every "%XX" is an escape: "my_proj"
// becomes "my%5Fproj".
void append_escaped(std::string& out, std::string_view name) {
  for (unsigned char c : name) {
    if (c == '%' || c == '_' || c < 0x20 || c == 0x7F) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

fs::path suppression_dir() {
  fs::path dir = home::qvl_home() / "suppressions";
  std::error_code ec;
  // Errors are ignored here; suppress_drift_result creates the folder again and reports its own
  // failure.
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  return dir;
}

std::string suppression_marker_name(std::string_view self_id, std::string_view project) {
  std::string name;
  append_escaped(name, self_id);
  name += "__";
  append_escaped(name, project);
  name += ".marker";
  return name;
}

fs::path suppression_marker_path(std::string_view self_id, std::string_view project) {
  return suppression_dir() / platform::path_from_utf8(suppression_marker_name(self_id, project));
}

bool is_safe_project_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 makes the NUL part of the searched set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
  if (!base::validate_id(self_id) || !is_safe_project_name(project)) return false;
  std::error_code ec;
  // symlink_status does not follow a link, so a link at the marker's place also counts; a status
  // error reads as not suppressed.
  return fs::exists(fs::symlink_status(suppression_marker_path(self_id, project), ec));
}

tl::expected<void, std::string> suppress_drift_result(std::string_view self_id,
                                                      std::string_view project) {
  if (!base::validate_id(self_id)) return tl::unexpected(fmt::format("INVALID_ID:{}", self_id));
  if (!is_safe_project_name(project)) {
    // A bad project is answered with the same INVALID_ID prefix as a bad agent id.
    return tl::unexpected(fmt::format("INVALID_ID:{}", project));
  }
  fs::path dir = suppression_dir();
  std::error_code ec;
  // Created again here only to get an error code that can be reported.
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(fmt::format("failed to create suppression dir: {}", ec.message()));
  fs::path marker = dir / platform::path_from_utf8(suppression_marker_name(self_id, project));
  // Never through a link: the marker is an empty file of its own inside the folder.
  auto fd = platform::open_file(
      marker, {.write = true, .create = true, .truncate = true, .no_follow = true});
  if (!fd) {
    return tl::unexpected(
        fmt::format("failed to write suppression marker: {}", fd.error().message()));
  }
  // Nothing is written into the marker; its existence is the whole record, and truncating an
  // existing one leaves the answer unchanged.
  return {};
}

}  // namespace yav::live
