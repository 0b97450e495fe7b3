#include "store/git_runner.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <system_error>

#include "base/program_limit.h"
#include "base/utf8.h"
#include "platform/child.h"
#include "platform/utf8_path.h"

namespace yav::store {

namespace {

platform::ChildSpec git_child(const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  platform::ChildSpec child;
  child.argv.reserve(args.size() + 1);
  child.argv.emplace_back("git");
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.timeout = base::program_limit(limit);
  return child;
}

// A read-only question in a repository yav does not own (the project's, for the stamp and
// the counters): git reads its configuration as usual, but nothing that configuration names
// runs for it. Of these queries only `log` could (a signature check runs `gpg.program`), an
// index read runs `core.fsmonitor`, and a partial clone fetches what it lacks: all three are
// switched off here, and no transport is allowed at all.
platform::ChildSpec read_only_child(std::vector<std::string> args, const std::filesystem::path& dir,
                                    std::chrono::milliseconds limit) {
  std::vector<std::string> full{"-c", "core.fsmonitor=false", "-c", "log.showSignature=false",
                                "-C", platform::utf8_of(dir)};
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  platform::ChildSpec child = git_child(full, limit);
  child.env = {{"GIT_ALLOW_PROTOCOL", ""}, {"GIT_TERMINAL_PROMPT", "0"}};
  return child;
}

std::string trimmed(std::string_view text) {
  return std::string(base::trim_white_space(text));
}

std::string output_too_large() {
  return fmt::format("standard output larger than {} bytes", platform::kDefaultOutputLimit);
}

const GitLimits kDefaultLimits{};
const GitLimits* g_limits = &kDefaultLimits;
const std::function<bool()>* g_cut_off = nullptr;

}  // namespace

const GitLimits& git_limits() {
  return *g_limits;
}

ScopedGitLimits::ScopedGitLimits(const GitLimits& limits) : previous_(g_limits), limits_(limits) {
  g_limits = &limits_;
}

ScopedGitLimits::~ScopedGitLimits() {
  g_limits = previous_;
}

ScopedGitCutOff::ScopedGitCutOff(std::function<bool()> cut)
    : previous_(g_cut_off), cut_(std::move(cut)) {
  g_cut_off = &cut_;
}

ScopedGitCutOff::~ScopedGitCutOff() {
  g_cut_off = previous_;
}

tl::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                            const std::optional<std::string>& input,
                                            std::chrono::milliseconds limit, const GitEnv& env) {
  platform::ChildSpec child = git_child(args, limit);
  child.env = env;
  child.stdin_data = input;
  auto result = platform::run_captured(child);
  if (!result) return tl::unexpected(GitError::spawn_failed());
  if (result->timed_out || (g_cut_off != nullptr && (*g_cut_off)())) {
    return tl::unexpected(GitError::timeout());
  }
  if (result->success()) {
    // A cut-off output would be parsed as if it were all of it.
    if (result->out_capped) return tl::unexpected(GitError::io(output_too_large()));
    return trimmed(base::decode_lossy(result->out));
  }
  return tl::unexpected(GitError::nonzero(base::decode_lossy(result->err)));
}

std::optional<std::string> git_output_in(const std::vector<std::string>& args,
                                         const std::filesystem::path& dir,
                                         std::chrono::milliseconds limit) {
  auto result = platform::run_captured(read_only_child(args, dir, limit));
  if (!result || !result->success() || result->out_capped) return std::nullopt;
  if (!base::is_valid_utf8(result->out)) return std::nullopt;
  return trimmed(result->out);
}

std::optional<std::uint64_t> parse_git_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

GitCount count_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto result = platform::run_captured(read_only_child(std::move(args), dir, git_limits().query));
  if (!result) return {};
  if (result->timed_out) return GitCount{std::nullopt, true};
  if (!result->success() || result->out_capped) return {};
  return GitCount{parse_git_count(trimmed(base::decode_lossy(result->out)))};
}

}  // namespace

GitCount commits_since_in(const std::filesystem::path& dir, std::string_view commit) {
  // The commit text comes from a stored record: keep it from being read as an option.
  return count_in(dir, {"rev-list", "--count", "--end-of-options", std::string(commit) + "..HEAD"});
}

GitCount commits_since(std::string_view commit) {
  return commits_since_in(current_dir_or_dot(), commit);
}

GitCount commits_unpulled_in(const std::filesystem::path& dir) {
  return count_in(dir, {"rev-list", "--count", "HEAD..@{upstream}"});
}

GitCount commits_unpulled() {
  return commits_unpulled_in(current_dir_or_dot());
}

std::filesystem::path current_dir_or_dot() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd;
}

}  // namespace yav::store
