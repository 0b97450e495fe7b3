// Project names: from a working directory, a git remote or a perch record, and the route
// guard's window from the project's configuration. Every failure is quiet: no name, a
// shorter list, or the default window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::home {

/// The route guard's window when the project does not set one.
inline constexpr std::int64_t kDefaultRouteGuardWindowSecs = 60;

/// The repository name of a remote address: the part after the last '/', then after the
/// last ':', without one trailing ".git". None when that leaves nothing. Not trimmed here.
std::optional<std::string> parse_remote_basename(std::string_view address);

/// The nearest directory, starting with `path` itself, that holds an entry named ".git" (a
/// link counts when its target exists); a drive's root is tried with its separator.
std::optional<std::filesystem::path> git_ancestor(const std::filesystem::path& path);

/// The final component of the nearest directory, starting with `path` itself, that holds an
/// entry named ".git" (a link counts when its target exists). None when there is none, or
/// when the nearest one has no final component that is valid UTF-8.
std::optional<std::string> git_ancestor_basename(const std::filesystem::path& path);

/// True when `path` is the history store's directory (`psyche_dir`) or lies inside it, after
/// both are canonicalised (a path that cannot be is used as given). Creates `psyche_dir`.
bool is_psyche_dir(const std::filesystem::path& path);

/// The project of `path`: its git ancestor's name (none when that is the history store's own
/// "tracked" directory and `path` lies in it); without a git ancestor, the final component of
/// an existing `path` outside the history store whose characters pass `validate_id_chars`.
std::optional<std::string> project_name_from_cwd_path(const std::filesystem::path& path);

/// The current directory's repository: its git ancestor's name (none for a root), then the
/// name of its `origin` remote when that differs; without a git ancestor, the current
/// directory's own name. Zero, one or two names, never two equal ones.
std::vector<std::string> derive_current_repo_names();

/// `project_name_from_cwd_path` of the `cwd` recorded in the flat perch record of `self_id`;
/// none without a readable record or without a `cwd` in it.
std::optional<std::string> resolve_self_project_name_via_info_cwd(std::string_view self_id);

/// `route_guard_window_secs` of ".planning/config.json" under the current directory when it
/// is an integer that fits 64 signed bits (0 and negatives included); otherwise 60.
std::int64_t read_route_guard_window_secs();

}  // namespace yav::home
