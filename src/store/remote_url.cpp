/*
 * Decides whether a URL may serve as the sync remote by running ordered checks, where the first
 * refusal found ends the search. Whole-string rules (empty, control characters, a leading '-')
 * come first, then remote-helper syntax, then the scp-like and scheme forms, each of which must
 * name github.com and end in an owner/repository path. `remote_url_refusal` wraps the short reason
 * into one line. Local paths pass only when `local_remotes_allowed` says so.
 */
#include "store/remote_url.h"

#include <fmt/format.h>

#include <cstdlib>

namespace yav::store {

namespace {

constexpr std::string_view kHost = "github.com";

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A GitHub account: letters, digits and single hyphens, not at either end.
bool is_owner(std::string_view name) {
  // Inner hyphens are checked only as allowed characters; the length limit is 39.
  if (name.empty() || name.size() > 39 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!is_alnum(c) && c != '-') return false;
  return true;
}

// A GitHub repository name: letters, digits, '.', '-' and '_', never "." or "..".
bool is_repository(std::string_view name) {
  // The ".git" suffix is dropped before the other checks, so "repo.git" is judged as "repo", and a
  // bare ".git" becomes empty and is refused.
  if (name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty() || name.size() > 100 || name == "." || name == ".." || name.front() == '-')
    return false;
  for (char c : name)
    if (!is_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// Why "<owner>/<repo>[.git]" (a trailing '/' allowed) is not a repository path.
std::optional<std::string> path_refusal(std::string_view path) {
  // The blank test runs before the trailing '/' is removed, and only one trailing '/' is removed.
  if (path.find(' ') != std::string_view::npos) return std::string("it holds a blank");
  if (path.ends_with('/')) path.remove_suffix(1);
  // The split is at the first '/', so "a/b/c" gives the repository "b/c", which fails because '/'
  // is not a repository character.
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || !is_owner(path.substr(0, slash)) ||
      !is_repository(path.substr(slash + 1))) {
    return std::string("its path is not <owner>/<repo> of a GitHub repository");
  }
  return std::nullopt;
}

std::optional<std::string> refusal_reason(std::string_view url) {
  if (url.empty()) return std::string("it is empty");
  for (char c : url) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F)
      return std::string("it holds a control character");
  }
  if (url.front() == '-')
    return std::string("it begins with '-', which git would read as an option");
  const auto scheme_end = url.find("://");
  const auto helper_end = url.find("::");
  if (helper_end != std::string_view::npos &&
      (scheme_end == std::string_view::npos || helper_end < scheme_end)) {
    const std::string_view helper = url.substr(0, helper_end);
    if (helper == "ext") return std::string("'ext::' makes git run a command");
    return fmt::format("'{}::' makes git run the remote helper program git-remote-{}", helper,
                       helper);
  }
  // An accepted local remote skips every host and path check below.
  if (local_remotes_allowed() && (url.starts_with("file:///") || url.front() == '/'))
    return std::nullopt;
  if (scheme_end == std::string_view::npos) {
    // scp-like ssh: <user>@<host>:<path>; anything else is a local path.
    const auto colon = url.find(':');
    const auto at = url.find('@');
    if (colon == std::string_view::npos || (url.find('/') < colon))
      return std::string("a local path is no sync remote");
    if (at == std::string_view::npos || at > colon)
      return std::string("an ssh address must name the user git (git@github.com:...)");
    const std::string_view user = url.substr(0, at);
    const std::string_view host = url.substr(at + 1, colon - at - 1);
    if (!host.empty() && host.front() == '-')
      return std::string("its host begins with '-', which ssh would read as an option");
    if (user != "git") return std::string("an ssh address must name the user git");
    if (host != kHost) return fmt::format("its host '{}' is not {}", host, kHost);
    return path_refusal(url.substr(colon + 1));
  }

  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  // Without a '/', the authority is all of `rest` and the path stays empty, which `path_refusal`
  // then refuses.
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start + 1);
  if (!authority.empty() && authority.front() == '-')
    return std::string("its host begins with '-', which ssh would read as an option");
  if (scheme == "https") {
    if (authority.find('@') != std::string_view::npos)
      return std::string(
          "it carries a user name or password, which belong in git's credential helper");
    // The authority must equal the host exactly, so "github.com:443" is refused.
    if (authority != kHost) return fmt::format("its host '{}' is not {}", authority, kHost);
  } else if (scheme == "ssh") {
    const auto at = authority.find('@');
    // An ssh authority without '@' has an empty user and is refused as not git.
    const std::string_view user = at == std::string_view::npos ? "" : authority.substr(0, at);
    const std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!host.empty() && host.front() == '-')
      return std::string("its host begins with '-', which ssh would read as an option");
    if (user != "git") return std::string("an ssh address must name the user git");
    if (host != kHost) return fmt::format("its host '{}' is not {}", host, kHost);
  } else {
    return fmt::format("its scheme '{}' is neither https nor ssh", scheme);
  }
  // Only scheme URLs get this test; in the scp form, '?' or '#' fails as a repository character
  // instead.
  if (path.find_first_of("?#") != std::string_view::npos)
    return std::string("it carries a query or a fragment");
  return path_refusal(path);
}

}  // namespace

bool local_remotes_allowed() {
#ifdef YAV_TEST_OVERRIDES
  const char* allowed = std::getenv("YAV_TEST_LOCAL_REMOTES");
  return allowed != nullptr && std::string_view(allowed) == "1";
#else
  return false;
#endif
}

std::optional<std::string> remote_url_refusal(std::string_view url) {
  auto reason = refusal_reason(url);
  if (!reason) return std::nullopt;
  // A URL holding control characters is not repeated: it could break the line.
  const bool printable = *reason != "it holds a control character";
  return fmt::format(
      "remote URL {}refused: {} (sync accepts only https://github.com/<owner>/<repo>.git or "
      "git@github.com:<owner>/<repo>.git)",
      printable ? fmt::format("'{}' ", url) : std::string(), *reason);
}

}  // namespace yav::store
