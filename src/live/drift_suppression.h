// "Don't ask again" for the drift directive of a download: one empty marker file per pair of
// agent id and project name under `<home>/suppressions`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::live {

/// `<home>/suppressions`, created when missing (a failure shows only when a marker is written).
std::filesystem::path suppression_dir();

/// The marker's file name: the agent id, "__", the project name, ".marker", where '%', '_'
/// and control bytes of both names are written as "%XX". So "__" occurs only as the
/// separator and two different pairs never share a marker ("a__p.marker" for ("a", "p")).
std::string suppression_marker_name(std::string_view self_id, std::string_view project);

/// `suppression_dir()` joined with `suppression_marker_name`. Checks neither name.
std::filesystem::path suppression_marker_path(std::string_view self_id, std::string_view project);

/// True when the pair's marker exists. False for a name that could not have been written.
bool is_suppressed(std::string_view self_id, std::string_view project);

/// Writes the pair's empty marker. Errors: "INVALID_ID:" and the self id (agent-id rule),
/// "INVALID_ID:" and the project (not one safe path component, `is_safe_project_name`),
/// "failed to create suppression dir: {}", "failed to write suppression marker: {}".
tl::expected<void, std::string> suppress_drift_result(std::string_view self_id,
                                                      std::string_view project);

/// True when `name` can stand as one path component: not empty, not "." or "..", and
/// without '/', '\' or NUL.
bool is_safe_project_name(std::string_view name);

}  // namespace yav::live
