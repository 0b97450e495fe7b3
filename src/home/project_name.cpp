/*
 * Derives project names from paths: the nearest directory holding .git gives the name, else the
 * path's own final component, with the history store's directory excluded.
 * derive_current_repo_names adds the basename of git's origin remote, queried under a time limit,
 * and resolve_self_project_name_via_info_cwd applies the path rule to the cwd stored in a perch
 * record. read_route_guard_window_secs reads one integer from the project configuration, falling
 * back to the default on any failure.
 */
#include "home/project_name.h"

#include <chrono>
#include <limits>
#include <system_error>

#include "base/json.h"
#include "base/perch_record.h"
#include "base/program_limit.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/machine.h"
#include "home/text_file.h"
#include "platform/child.h"
#include "platform/fs_quiet.h"
#include "platform/trailing_separators.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace fs = std::filesystem;
using platform::exists_quietly;
using platform::without_trailing_separators;
namespace {

// git has no reason to take long for one local query; the limit keeps a wedged one from
// hanging the caller.
constexpr std::chrono::seconds kGitLimit{10};

// The last component as text, or none for a root, "." or "..", or a name that is not UTF-8.
std::optional<std::string> final_component(const fs::path& path) {
  // Trailing separators are removed first so "/a/b/" yields "b" instead of an empty filename.
  fs::path name = without_trailing_separators(path).filename();
  const std::string text = platform::utf8_of(name);
  if (text.empty() || text == "." || text == ".." || !yav::base::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // When canonicalising fails, for example for a missing path, the given path without trailing
  // separators is used instead.
  return ec ? without_trailing_separators(path) : canonical;
}

}  // namespace

// Example: "git@host:team/repo.git" keeps "repo.git" after the last '/', has no ':' left, and
// loses ".git" to give "repo"; ".git" alone gives none.
std::optional<std::string> parse_remote_basename(std::string_view address) {
  if (address.empty()) return std::nullopt;
  if (auto slash = address.rfind('/'); slash != std::string_view::npos) {
    address.remove_prefix(slash + 1);
  }
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    address.remove_prefix(colon + 1);
  }
  if (address.ends_with(".git")) address.remove_suffix(4);
  if (address.empty()) return std::nullopt;
  return std::string(address);
}

std::optional<fs::path> git_ancestor(const fs::path& path) {
  fs::path dir = without_trailing_separators(path);
  while (!dir.empty()) {
    if (exists_quietly(dir / ".git")) return dir;
    fs::path parent = dir.parent_path();
    // A root is its own parent, which ends the walk; a relative path ends when its parent is
    // empty.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return std::nullopt;
}

std::optional<std::string> git_ancestor_basename(const fs::path& path) {
  auto dir = git_ancestor(path);
  return dir ? final_component(*dir) : std::nullopt;
}

bool is_psyche_dir(const fs::path& path) {
  fs::path store = canonical_or_given(psyche_dir());
  fs::path given = canonical_or_given(path);
  auto g = given.begin();
  // Components are compared whole, so "/h/store/x" lies in "/h/store" but "/h/store2" does not; a
  // path shorter than the store is refused.
  for (auto s = store.begin(); s != store.end(); ++s, ++g) {
    if (g == given.end() || *g != *s) return false;
  }
  return true;
}

std::optional<std::string> project_name_from_cwd_path(const fs::path& path) {
  if (auto name = git_ancestor_basename(path)) {
    if (*name == "tracked" && is_psyche_dir(path)) return std::nullopt;
    return name;
  }
  if (!exists_quietly(path)) return std::nullopt;
  auto name = final_component(path);
  if (!name || !validate_id_chars(*name) || is_psyche_dir(path)) return std::nullopt;
  return name;
}

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  std::vector<std::string> names;
  auto repo = git_ancestor(cwd);
  if (!repo) {
    // Here the name skips the validate_id_chars check that project_name_from_cwd_path applies.
    if (auto name = final_component(cwd)) names.push_back(*name);
    return names;
  }
  // A repository at a drive's root has no name of its own; its origin may give one.
  if (auto name = final_component(*repo)) names.push_back(*name);

  yav::platform::ChildSpec spec;
  spec.argv = {"git", "-C", platform::utf8_of(cwd), "remote", "get-url", "origin"};
  spec.timeout = base::program_limit(kGitLimit);
  auto result = yav::platform::run_captured(spec);
  // A failed run, capped output or output that is not UTF-8 leaves only the local name.
  if (!result || !result->success() || result->out_capped ||
      !yav::base::is_valid_utf8(result->out)) {
    return names;
  }
  auto remote = parse_remote_basename(yav::base::trim_white_space(result->out));
  // Example: a repository "work" with origin ".../tool.git" gives ["work", "tool"]; origin
  // "work.git" gives ["work"] alone.
  if (remote && (names.empty() || *remote != names.front())) names.push_back(*remote);
  return names;
}

std::optional<std::string> resolve_self_project_name_via_info_cwd(std::string_view self_id) {
  auto file = info_file(self_id);
  if (!file) return std::nullopt;
  auto text = read_utf8_file(*file);
  if (!text) return std::nullopt;
  auto info = yav::base::read_info_json(*text);
  if (!info || !info->cwd) return std::nullopt;
  return project_name_from_cwd_path(platform::path_from_utf8(*info->cwd));
}

std::int64_t read_route_guard_window_secs() {
  // Relative, so it is resolved against the current directory.
  auto text = read_utf8_file(fs::path(".planning") / "config.json");
  if (!text) return kDefaultRouteGuardWindowSecs;
  auto config = yav::base::parse_json(*text);
  if (!config || !config->is_object()) return kDefaultRouteGuardWindowSecs;
  auto it = config->find("route_guard_window_secs");
  if (it == config->end()) return kDefaultRouteGuardWindowSecs;
  // Signed integers, negatives included, are returned as they are; unsigned ones only up to the
  // largest int64, so 2^63 gives 60.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  return kDefaultRouteGuardWindowSecs;
}

}  // namespace yav::home
