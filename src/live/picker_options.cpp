/*
 * Builds the JSON option objects and text lines of the live-agent picker from candidate lists and
 * a fixed starter pool. Option arrays hold at most three entries, while body lines list every
 * candidate or starter. Starter ids take a prefix derived from a directory name by repo_prefix,
 * and perch_cwd_in_repo chooses the this/other repo label.
 */
#include "live/picker_options.h"

#include <fmt/format.h>

#include <system_error>

#include "base/perch_record.h"
#include "base/time_text.h"
#include "home/layout.h"
#include "platform/utf8_path.h"

namespace yav::live {

namespace fs = std::filesystem;
using base::Json;

// Order matters: starter_options offers only the first three.
const std::array<Starter, 10> kStarterPool{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

namespace {

Json option(std::string label, std::string description) {
  Json o = Json::object();
  o["label"] = std::move(label);
  o["description"] = std::move(description);
  return o;
}

}  // namespace

Json pick_options(const std::vector<PickCandidate>& offline, std::int64_t now) {
  Json out = Json::array();
  // Stops at three even when more candidates are given. An empty list yields an empty array.
  for (std::size_t i = 0; i < offline.size() && i < 3; ++i) {
    out.push_back(option(offline[i].id, base::relative_time(offline[i].last_active, now)));
  }
  return out;
}

std::vector<std::string> pick_body_lines(const std::vector<PickCandidate>& offline,
                                         std::int64_t now) {
  std::vector<std::string> lines;
  for (const auto& c : offline) {
    lines.push_back(fmt::format("- {} \u2014 {}", c.id, base::relative_time(c.last_active, now)));
  }
  return lines;
}

Json all_live_options(const std::vector<PickCandidate>& live, std::int64_t now,
                      const fs::path& repo) {
  Json out = Json::array();
  for (std::size_t i = 0; i < live.size() && i < 3; ++i) {
    // An agent whose recorded directory cannot be read counts as "this repo".
    const char* where = perch_cwd_in_repo(live[i].id, repo) ? "this repo" : "other repo";
    out.push_back(
        option(fmt::format("Fork {}", live[i].id),
               fmt::format("live ({}, {})", base::relative_time(live[i].last_active, now), where)));
  }
  return out;
}

std::string starter_id(const std::optional<std::string>& prefix, std::string_view suffix) {
  return prefix ? fmt::format("{}-{}", *prefix, suffix) : std::string(suffix);
}

Json starter_options(const std::optional<std::string>& prefix) {
  Json out = Json::array();
  // Fixed at three. The pool has ten entries, so the index is always in range.
  for (std::size_t i = 0; i < 3; ++i) {
    out.push_back(option(starter_id(prefix, kStarterPool[i].suffix),
                         std::string(kStarterPool[i].description)));
  }
  return out;
}

std::vector<std::string> starter_body_lines(const std::optional<std::string>& prefix) {
  std::vector<std::string> lines;
  for (const auto& s : kStarterPool) {
    lines.push_back(fmt::format("- {} \u2014 {}", starter_id(prefix, s.suffix), s.description));
  }
  return lines;
}

std::string sanitize_basename_chars(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Byte-wise: every non-ASCII byte, including each byte of a multi-byte UTF-8 character, is
    // dropped. For example, "my repo.é" keeps "myrepo".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> repo_prefix(std::string_view basename) {
  std::string kept = sanitize_basename_chars(basename);
  if (kept.empty()) return std::nullopt;
  // Cut to 52 bytes. With "-" and the longest suffix, "bug-handler" at 11, a starter id is at most
  // 64 characters, within the {1,64} limit the picker states.
  if (kept.size() > 52) kept.resize(52);
  return kept;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  // Any error falls back to the path as given, so the comparison still runs on the uncanonical
  // form.
  return ec ? path : c;
}

bool perch_cwd_in_repo(std::string_view id, const fs::path& repo) {
  auto file = home::info_file(id);
  // A missing record file, an unreadable record or a record without a cwd all count as in this
  // repo. Only a differing cwd returns false.
  if (!file) return true;
  auto info = base::read_info_file(*file);
  if (!info || !info->cwd) return true;
  return canonical_or_same(platform::path_from_utf8(*info->cwd)) == repo;
}

}  // namespace yav::live
