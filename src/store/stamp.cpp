/*
 * Builds a Stamp for a directory by asking git for the top-level folder, the HEAD hash, the branch
 * and the last commit's subject. It renders the Stamp three ways: escaped EVENT attributes, commit
 * trailer lines and a YAML front block. Each git query runs under the query time limit and can
 * fail on its own, which leaves that optional field empty. Only machine and project are always
 * filled. A process-wide flag prints the missing-git warning at most once.
 */
#include "store/stamp.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "base/event_escape.h"
#include "base/utf8.h"
#include "home/machine.h"
#include "platform/console_text.h"
#include "platform/trailing_separators.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/text_util.h"

namespace yav::store {

namespace {

// The last component of a path text; none for a root ("/", and "Q:/" on Windows, which git
// prints for a repository at a drive's root).
std::optional<std::string> last_component(std::string_view text) {
  // Trailing separators are dropped first, because the filename of "proj/" would otherwise be
  // empty; "/home/u/proj/" gives "proj".
  const std::string name = platform::utf8_of(
      platform::without_trailing_separators(platform::path_from_utf8(text)).filename());
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name))
    return std::nullopt;
  return name;
}

// The exchange on this flag lets only the first stamp without a HEAD print the warning, even
// across threads.
std::atomic<bool> g_stamp_warned{false};

}  // namespace

Stamp stamp() {
  return stamp_in(current_dir_or_dot());
}

Stamp stamp_in(const std::filesystem::path& dir) {
  Stamp s;
  s.machine = home::hostname();
  if (auto top = git_output_in({"rev-parse", "--show-toplevel"}, dir, git_limits().query)) {
    if (auto name = last_component(*top)) s.project = *name;
  }
  // The project name falls back from git's top level, to the directory's own last component, to
  // "unknown"; a stamp of "/" outside any repository gives "unknown".
  if (s.project.empty()) s.project = last_component(platform::utf8_of(dir)).value_or("unknown");
  s.head_sha = git_output_in({"rev-parse", "HEAD"}, dir, git_limits().query);
  s.branch = git_output_in({"rev-parse", "--abbrev-ref", "HEAD"}, dir, git_limits().query);
  if (auto subject = git_output_in({"log", "-1", "--pretty=%s"}, dir, git_limits().query))
    s.head_subject = cap_subject_72(*subject);
  // This depends on the HEAD hash alone, so a repository with no commits yet also prints the
  // warning.
  if (!s.head_sha && !g_stamp_warned.exchange(true)) {
    platform::write_text(
        stderr, "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
  }
  return s;
}

std::string cap_subject_72(std::string_view text) {
  // The first line is trimmed before capping, so leading spaces do not use up the 72 characters.
  return cap_chars(base::trim_white_space(first_raw_line(text)), 72);
}

std::string first_line(std::string_view text) {
  return std::string(trim_end_white_space(first_raw_line(text)));
}

std::string event_attrs(const Stamp& stamp) {
  std::string out =
      fmt::format(R"( machine="{}" project="{}")", base::event_attr_escape(stamp.machine),
                  base::event_attr_escape(stamp.project));
  if (stamp.branch) out += fmt::format(R"( branch="{}")", base::event_attr_escape(*stamp.branch));
  if (stamp.head_sha)
    out += fmt::format(R"( head_sha="{}")", base::event_attr_escape(*stamp.head_sha));
  if (stamp.head_subject)
    out += fmt::format(R"( head_subject="{}")", base::event_attr_escape(*stamp.head_subject));
  return out;
}

std::string commit_trailers(const Stamp& stamp, TrailerScope scope) {
  std::vector<std::string> lines;
  // Each value is cut to its first line, so a value holding a line feed cannot add a further
  // trailer line.
  lines.push_back("Machine: " + first_line(stamp.machine));
  if (scope == TrailerScope::Agent) lines.push_back("Project: " + first_line(stamp.project));
  if (stamp.branch) lines.push_back("Branch: " + first_line(*stamp.branch));
  if (stamp.head_sha) lines.push_back("Head-SHA: " + first_line(*stamp.head_sha));
  if (stamp.head_subject) lines.push_back("Head-Subject: " + first_line(*stamp.head_subject));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string yaml_quote(std::string_view value) {
  // An empty value writes nothing, leaving a line such as "branch: ".
  if (value.empty()) return {};
  const bool needs_quotes = value.find_first_of(":#\"") != std::string_view::npos ||
                            value.front() == ' ' || value.back() == ' ';
  if (!needs_quotes) return std::string(value);
  // Backslashes are escaped before quotes, so the backslashes added for quotes are not doubled;
  // a"b becomes "a\"b".
  return "\"" + replace_all(replace_all(value, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

std::string yaml_frontmatter(const Stamp& stamp) {
  std::string out = "---\n";
  out += "machine: " + yaml_quote(stamp.machine) + "\n";
  out += "project: " + yaml_quote(stamp.project) + "\n";
  if (stamp.branch) out += "branch: " + yaml_quote(*stamp.branch) + "\n";
  if (stamp.head_sha) out += "head_sha: " + yaml_quote(*stamp.head_sha) + "\n";
  if (stamp.head_subject) out += "head_subject: " + yaml_quote(*stamp.head_subject) + "\n";
  out += "---\n";
  return out;
}

}  // namespace yav::store
