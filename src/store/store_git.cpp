#include "store/store_git.h"

#include <system_error>

#include "home/layout.h"

namespace yav::store {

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
  env.emplace_back("GIT_CEILING_DIRECTORIES", root.string());
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  return env;
}

tl::expected<std::string, GitError> run_store_git(const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  std::chrono::milliseconds limit,
                                                  const GitEnv& extra_env) {
  // The seed is bare and found through -C, which `safe.bareRepository=explicit` refuses; a
  // global ignore file could refuse `sessions.log` or `daemon.log`; a hidden untracked list
  // would make a changed worktree look clean.
  std::vector<std::string> full{"-c", "commit.gpgsign=false",
                                "-c", "core.hooksPath=/dev/null",
                                "-c", "safe.bareRepository=all",
                                "-c", "core.excludesFile=/dev/null",
                                "-c", "status.showUntrackedFiles=normal",
                                "-c", std::string("user.name=") + kStoreIdentityName,
                                "-c", std::string("user.email=") + kStoreIdentityEmail};
  full.insert(full.end(), args.begin(), args.end());
  GitEnv env = store_git_env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return run_git(full, input, limit, env);
}

bool has_git_marker(const std::filesystem::path& worktree) {
  std::error_code ec;
  return std::filesystem::exists(worktree / ".git", ec);
}

}  // namespace yav::store
