/*
 * Decides whether a running listener should hand off to a newer installed copy of itself.
 * `handoff_candidate` reads the plugins manifest, takes the first install record's path and
 * appends the running program's file name. It drops that candidate if it is the running file
 * (unless that file was replaced) or the file this process was already handed off to. It takes the
 * expected version from the install folder's name. `unusable_program` then runs the candidate with
 * `--version` under a time limit, and the `*_now`/`handoff_available` variants also apply the
 * wrapper's failed-target hold from the environment.
 */
#include "transport/handoff.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "base/atomic_write.h"
#include "base/program_limit.h"
#include "base/trace.h"
#include "base/utf8.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/fs_quiet.h"
#include "platform/program_to_start.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;

// The path's components without "." and empty ones, so "/a//b/./c" equals "/a/b/c".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const auto& part : p) {
    // A trailing slash shows up as an empty last part during iteration, so "/a/b/" also compares
    // equal to "/a/b".
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

// The last word of the first line of `text`.
std::string_view first_line_last_word(std::string_view text) {
  // With no newline, `find` returns npos and the whole text is kept.
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  const auto space = text.find_last_of(" \t");
  // For example, "yav 1.2.3\r\n" keeps "yav 1.2.3", trims the "\r" and returns "1.2.3". A line
  // with no blank is returned whole.
  return space == std::string_view::npos ? text : text.substr(space + 1);
}

}  // namespace

VersionAnswer ask_version(const fs::path& exe, std::string_view version,
                          std::chrono::milliseconds limit, const std::atomic<bool>* give_up) {
  // The cheap file checks come first, so a missing, non-regular, empty or non-executable file
  // never gets a process started.
  const platform::FileIdentity file = platform::file_identity(exe);
  if (!file.exists) return {"it cannot be read"};
  if (!file.regular) return {"it is not a regular file"};
  if (file.size == 0) return {"it is empty"};
  if (!platform::is_executable_quietly(exe)) return {"it is not executable"};
  platform::ChildSpec spec;
  spec.argv = {platform::utf8_of(exe), "--version"};
  spec.timeout = base::program_limit(limit);
  spec.give_up = give_up;
  auto ran = platform::run_captured(spec);
  if (!ran) return {"it cannot be started: " + ran.error().message};
  // Only a timeout sets the second field, which lets callers tell a silent program from one that
  // answered wrong.
  if (ran->timed_out) {
    // The message reports the adjusted timeout, not `limit` as passed.
    return {fmt::format("it did not answer --version within {} ms", spec.timeout->count()),
            true};
  }
  if (ran->term_signal != 0) return {fmt::format("--version ended by signal {}", ran->term_signal)};
  if (ran->exit_code != 0) return {fmt::format("--version exited with status {}", ran->exit_code)};
  const std::string_view answer = first_line_last_word(ran->out);
  // The match is exact, so "v1.2.3" does not match "1.2.3".
  if (answer != version) {
    return {fmt::format("--version answered \"{}\", not {}",
                        base::decode_lossy(answer.substr(0, 64)), version)};
  }
  return {};
}

std::optional<std::string> unusable_program(const fs::path& exe, std::string_view version,
                                            std::chrono::milliseconds limit) {
  return ask_version(exe, version, limit).unusable;
}

std::optional<std::string> extract_install_path(const base::Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto records = plugins->find(kPluginKey);
  // Only the first record counts, and an empty array yields none.
  if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
  const auto& first = records->front();
  if (!first.is_object()) return std::nullopt;
  auto path = first.find("installPath");
  if (path == first.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  // The lexical match comes first because `canonical` fails for a path that does not exist.
  if (components(a) == components(b)) return true;
  std::error_code ec_a;
  std::error_code ec_b;
  auto ca = fs::canonical(a, ec_a);
  auto cb = fs::canonical(b, ec_b);
  // Failing to resolve either path means the two are not judged the same.
  if (ec_a || ec_b) return false;
  if (ca == cb) return true;
  // Hard links are one file under two names.
  const platform::FileIdentity fa = platform::file_identity(ca);
  const platform::FileIdentity fb = platform::file_identity(cb);
  return fa.exists && fb.exists && fa.device == fb.device && fa.file == fb.file;
}

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(id), "listen"};
  // When both flags are set, `psyche` wins.
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

bool is_handoff_child() {
  return platform::get_env(kHandoffChildEnv).has_value();
}

bool env_key_eq(std::string_view a, std::string_view b) {
  return a == b;
}

fs::path installed_plugins_manifest() {
  fs::path config;
  // An empty variable counts as unset, so the next choice is used.
  if (auto dir = platform::get_env_nonempty("CLAUDE_CONFIG_DIR")) {
    config = platform::path_from_utf8(*dir);
  } else if (auto home = platform::get_env_nonempty("HOME")) {
    config = platform::path_from_utf8(*home) / ".claude";
  } else {
    // With neither variable set, the path is relative to the working directory.
    config = ".claude";
  }
  return config / "plugins" / "installed_plugins.json";
}

std::optional<HandoffCandidate> handoff_candidate(const fs::path& manifest, const fs::path& self,
                                                  const std::optional<std::string>& handed_off_to,
                                                  bool self_replaced) {
  auto text = base::read_file(manifest);
  if (!text) return std::nullopt;
  auto parsed = base::parse_json(*text);
  if (!parsed) return std::nullopt;
  auto install = extract_install_path(*parsed);
  // A `self` with no file name (such as one ending in a separator) cannot name a target.
  if (!install || self.filename().empty()) return std::nullopt;
  fs::path target = platform::path_from_utf8(*install) / self.filename();
  std::error_code ec;
  // An error here counts as "not a regular file". Links are followed.
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  // Our own name holds a newer file once an update replaced the one we run.
  const bool renewed = self_replaced && is_same_file(target, self);
  // If the target is the unreplaced running file, there is nothing newer to hand off to.
  if (!renewed && is_same_file(target, self)) return std::nullopt;
  // An empty YAV_HANDOFF_CHILD value does not block any target.
  if (!renewed && handed_off_to && !handed_off_to->empty() &&
      is_same_file(target, platform::path_from_utf8(*handed_off_to))) {
    return std::nullopt;
  }
  // An update still being copied is no successor: it must answer as the version its
  // install folder names.
  const fs::path folder = platform::path_from_utf8(*install).lexically_normal();
  // A trailing separator leaves an empty filename: "/p/1.2.3/" has `parent_path` "/p/1.2.3", so
  // the version is "1.2.3".
  std::string version =
      platform::utf8_of((folder.has_filename() ? folder : folder.parent_path()).filename());
  return HandoffCandidate{std::move(target), std::move(version)};
}

std::optional<fs::path> handoff_target(const fs::path& manifest, const fs::path& self,
                                       const std::optional<std::string>& handed_off_to,
                                       bool self_replaced, std::chrono::milliseconds limit) {
  auto candidate = handoff_candidate(manifest, self, handed_off_to, self_replaced);
  if (!candidate) return std::nullopt;
  if (auto why = unusable_program(candidate->program, candidate->version, limit)) {
    base::trace_line(
        fmt::format("yav: no hand-off to {}: {}", platform::utf8_of(candidate->program), *why));
    return std::nullopt;
  }
  return candidate->program;
}

std::optional<std::int64_t> handoff_retry_at() {
  auto text = platform::get_env_nonempty(kHandoffRetryAtEnv);
  if (!text) return std::nullopt;
  std::int64_t at = 0;
  const auto [rest, ec] = std::from_chars(text->data(), text->data() + text->size(), at);
  // A partial parse is rejected, so "123x" and an overflowing number both yield none.
  if (ec != std::errc() || rest != text->data() + text->size()) return std::nullopt;
  return at;
}

std::optional<HandoffCandidate> handoff_candidate_now() {
  auto candidate =
      handoff_candidate(installed_plugins_manifest(), platform::program_to_start(),
                        platform::get_env(kHandoffChildEnv), platform::running_program_replaced());
  if (candidate) {
    auto failed = platform::get_env_nonempty(kHandoffFailedEnv);
    if (failed && is_same_file(candidate->program, platform::path_from_utf8(*failed))) {
      // Held back while the wrapper would not take it; deferred to as soon as it would.
      const auto retry_at = handoff_retry_at();
      // The hold lasts while the clock is below the retry time: with retry 5000, clock 4999 gives
      // none and 5000 gives the candidate. A missing or malformed retry time holds it
      // indefinitely.
      if (!retry_at || platform::machine_clock_ms() < *retry_at) return std::nullopt;
    }
  }
  return candidate;
}

std::optional<fs::path> handoff_available() {
  auto candidate = handoff_candidate_now();
  if (!candidate) return std::nullopt;
  // Unlike `handoff_target`, this always uses the default answer limit.
  if (auto why = unusable_program(candidate->program, candidate->version)) {
    base::trace_line(
        fmt::format("yav: no hand-off to {}: {}", platform::utf8_of(candidate->program), *why));
    return std::nullopt;
  }
  return candidate->program;
}

}  // namespace yav::transport
