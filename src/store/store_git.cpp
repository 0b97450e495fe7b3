#include "store/store_git.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/atomic_write.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "platform/null_device.h"
#include "platform/utf8_path.h"
#include "store/remote_url.h"

namespace yav::store {

namespace {

struct ConfigKey {
  std::string_view section, subsection, name;
};

// "section.name" or "section.sub.section.name" (git prints section and name in lower case).
ConfigKey split_key(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}};
  return {key.substr(0, first),
          first == last ? std::string_view() : key.substr(first + 1, last - first - 1),
          key.substr(last + 1)};
}

// What a repository's own configuration key makes git do that the store never allows, or
// none for a harmless key.
std::optional<std::string_view> program_key(std::string_view key) {
  const auto [section, subsection, name] = split_key(key);
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names)
      if (name == n) return true;
    return false;
  };
  if (section == "include" || section == "includeif") return "reads configuration from elsewhere";
  if (section == "filter" && is({"clean", "smudge", "process"})) return "runs a filter program";
  if (section == "diff" && ((subsection.empty() && is({"external"})) ||
                            (!subsection.empty() && is({"command", "textconv"}))))
    return "runs a diff program";
  if (section == "merge" && !subsection.empty() && is({"driver"})) return "runs a merge driver";
  if (section == "gpg" && is({"program", "defaultkeycommand"})) return "runs a signing program";
  if (section == "credential" && is({"helper"})) return "runs a credential helper";
  if (section == "core" &&
      is({"sshcommand", "gitproxy", "askpass", "editor", "pager", "alternaterefscommand"}))
    return "runs a program";
  if (section == "sequence" && is({"editor"})) return "runs an editor";
  if (section == "remote" && !subsection.empty() && is({"vcs", "uploadpack", "receivepack"}))
    return "runs a remote program";
  if (section == "trailer" && !subsection.empty() && is({"command", "cmd"}))
    return "runs a trailer command";
  return std::nullopt;
}

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// `config_refusal` of what git reads with the global options `where` ("-C <dir>", "-c …").
tl::expected<std::optional<std::string>, GitError> refusal_of(std::vector<std::string> where,
                                                              std::chrono::milliseconds limit,
                                                              const GitEnv& env) {
  // A call without -C (the seed's `init`) acts on no repository of the store: its check
  // must not read the repository the process happens to run in (the user's project).
  if (std::find(where.begin(), where.end(), "-C") == where.end())
    where.insert(where.begin(), {"-C", platform::utf8_of(home::tracked_root())});
  where.insert(where.begin(), {"-c", "safe.bareRepository=all"});
  for (const char* word : {"config", "--list", "--show-scope", "--show-origin", "-z"})
    where.emplace_back(word);
  auto config = run_git(where, std::nullopt, limit, env);
  if (!config) return tl::unexpected(config.error());
  return config_refusal(*config);
}

// What git is handed as "no hooks folder" and "no global ignore file": the null device where
// every program reads that as empty, else an empty folder and an empty file of the home
// (made when missing), never a path that another account could create.
struct NothingPaths {
  std::string hooks;
  std::string excludes;
};

NothingPaths nothing_paths() {
  if (auto null = platform::null_device_path()) return {*null, *null};
  const std::filesystem::path dir = home::qvl_home() / "git-nothing";
  const std::filesystem::path hooks = dir / "hooks";
  const std::filesystem::path excludes = dir / "excludes";
  std::error_code ec;
  std::filesystem::create_directories(hooks, ec);
  if (!std::filesystem::exists(excludes, ec)) (void)base::atomic_write_string(excludes, "");
  return {platform::utf8_of(hooks), platform::utf8_of(excludes)};
}

// The first line of a small file, trimmed; empty when it cannot be read.
std::string first_line(const std::filesystem::path& file) {
  const std::string text = base::read_file(file).value_or(std::string());
  return std::string(base::trim_white_space(std::string_view(text).substr(0, text.find('\n'))));
}

std::filesystem::path relative_to(const std::filesystem::path& base, std::string_view text) {
  std::filesystem::path path = platform::path_from_utf8(text);
  return path.is_relative() ? base / path : path;
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> repository_config_files(
    const std::vector<std::string>& where) {
  std::optional<std::filesystem::path> dir;
  for (std::size_t i = 0; i + 1 < where.size(); i += 2) {
    if (where[i] != "-C") continue;
    if (dir) return std::nullopt;
    dir = platform::path_from_utf8(where[i + 1]);
  }
  if (!dir || dir->is_relative()) return std::nullopt;
  const auto link = *dir / ".git";
  const auto link_id = platform::file_identity(link);
  std::filesystem::path git_dir;
  if (link_id.exists && link_id.regular) {
    const std::string line = first_line(link);
    if (!line.starts_with("gitdir:")) return std::nullopt;
    git_dir = relative_to(*dir, base::trim_white_space(std::string_view(line).substr(7)));
  } else if (link_id.exists) {
    git_dir = link;
  } else if (platform::file_identity(*dir / "HEAD").exists) {
    git_dir = *dir;
  } else {
    return std::nullopt;
  }
  const std::string common_text = first_line(git_dir / "commondir");
  const auto common = common_text.empty() ? git_dir : relative_to(git_dir, common_text);
  return std::vector<std::filesystem::path>{link,
                                            git_dir / "commondir",
                                            git_dir / "config",
                                            git_dir / "config.worktree",
                                            common / "config",
                                            common / "config.worktree"};
}

bool GitConfigChecks::still_harmless(const std::vector<std::string>& where) const {
  for (const auto& entry : entries_) {
    if (entry.where == where) return platform::file_identities(entry.files) == entry.identities;
  }
  return false;
}

void GitConfigChecks::keep(Entry entry) {
  for (auto& kept : entries_) {
    if (kept.where == entry.where) {
      kept = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

std::optional<std::string> repository_config_refusal(const std::filesystem::path& dir) {
  auto refused = refusal_of({"-C", platform::utf8_of(dir)}, git_limits().query, store_git_env());
  return refused ? *refused : std::nullopt;
}

GitEnv store_git_env() {
  GitEnv env;
  // Variables that would point git at another repository or give commits another identity.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE",
                           "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",
                           "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE"}) {
    env.emplace_back(name, std::nullopt);
  }
  std::error_code ec;
  auto root = std::filesystem::canonical(home::tracked_root(), ec);
  if (ec) root = home::tracked_root();
  env.emplace_back("GIT_CEILING_DIRECTORIES", platform::utf8_of(root));
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  // Sync talks to GitHub only. This list wins over every protocol.* setting, so neither an
  // `ext::` URL nor a `<name>::` remote helper in the store's configuration runs.
  env.emplace_back("GIT_ALLOW_PROTOCOL", local_remotes_allowed() ? "https:ssh:file" : "https:ssh");
  return env;
}

std::optional<std::string> config_refusal(std::string_view listing) {
  const auto fields = split_nul(listing);
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string_view scope = fields[i];
    if (scope != "local" && scope != "worktree") continue;
    std::string_view origin = fields[i + 1];
    if (origin.starts_with("file:")) origin.remove_prefix(5);
    const std::string_view entry = fields[i + 2];
    const std::string_view key = entry.substr(0, entry.find('\n'));
    if (auto what = program_key(key)) {
      return fmt::format(
          "the history store's git configuration sets {} (in {}), which {}; yav runs no git "
          "there until it is removed (git config --file <that file> --unset-all {})",
          key, origin, *what, key);
    }
  }
  return std::nullopt;
}

tl::expected<std::string, GitError> run_store_git(const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  std::chrono::milliseconds limit,
                                                  const GitEnv& extra_env,
                                                  GitConfigChecks* checks) {
  GitEnv env = store_git_env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  // The configuration git would read for this call: the same -C (and -c) in front.
  std::vector<std::string> where;
  for (std::size_t i = 0; i + 1 < args.size() && (args[i] == "-C" || args[i] == "-c"); i += 2) {
    where.push_back(args[i]);
    where.push_back(args[i + 1]);
  }
  if (!checks || !checks->still_harmless(where)) {
    // Looked at before the check, so that a write during it shows as a change next time.
    auto files = checks ? repository_config_files(where) : std::nullopt;
    auto before = files ? platform::file_identities(*files) : std::vector<platform::FileIdentity>();
    auto refused = refusal_of(where, limit, env);
    if (!refused) return tl::unexpected(refused.error());
    if (*refused) return tl::unexpected(GitError::nonzero(**refused));
    if (files && platform::all_settled(before)) {
      checks->keep({where, std::move(*files), std::move(before)});
    }
  }

  // The seed is bare and found through -C, which `safe.bareRepository=explicit` refuses; a
  // global ignore file could refuse `sessions.log` or `daemon.log`; a hidden untracked list
  // would make a changed worktree look clean. No hook, fsmonitor or signing program runs.
  const NothingPaths nothing = nothing_paths();
  std::vector<std::string> full{"-c", "commit.gpgsign=false",
                                "-c", "tag.gpgsign=false",
                                "-c", "log.showSignature=false",
                                "-c", "core.hooksPath=" + nothing.hooks,
                                "-c", "core.fsmonitor=false",
                                "-c", "submodule.recurse=false",
                                "-c", "safe.bareRepository=all",
                                "-c", "core.excludesFile=" + nothing.excludes,
                                "-c", "status.showUntrackedFiles=normal",
                                "-c", std::string("user.name=") + kStoreIdentityName,
                                "-c", std::string("user.email=") + kStoreIdentityEmail};
  full.insert(full.end(), args.begin(), args.end());
  return run_git(full, input, limit, env);
}

bool has_git_marker(const std::filesystem::path& worktree) {
  std::error_code ec;
  return std::filesystem::exists(worktree / ".git", ec);
}

}  // namespace yav::store
