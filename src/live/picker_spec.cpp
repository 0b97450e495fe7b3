/*
 * Prints the single JSON line that drives the agent picker: a resolve report for a named id, or a
 * pick spec built from this repository's agent record. build_pick_spec splits recorded agents into
 * live and offline by perch status and sorts both newest first. It then chooses among a starter
 * prompt, an automatic launch, a pick among several agents, or a fork offer. Each helper reads the
 * current directory anew.
 */
#include "live/picker_spec.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/agent_ids.h"
#include "base/perch_id.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/perch_enum.h"
#include "live/picker_options.h"
#include "live/project_claude.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "platform/utf8_path.h"

namespace yav::live {

namespace fs = std::filesystem;
using base::Json;

namespace {

// The project's record of its agents; nothing when its `.claude` is a link.
base::LiveAgentIds project_agent_ids() {
  // A failing current directory gives an empty record, which build_pick_spec treats as a repo
  // without history.
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return {};
  auto file = own_agent_ids_file(here);
  return file ? base::read_from(*file) : base::LiveAgentIds{};
}

fs::path repository_dir() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return {};
  return canonical_or_same(here);
}

std::int64_t now_seconds() {
  // Clamped at zero so a clock before the epoch never yields a negative "now".
  return std::max<std::int64_t>(platform::unix_now(), 0);
}

void sort_candidates(std::vector<PickCandidate>& list) {
  // Newest first. Equal times, including the 0 of unreadable ones, fall back to id order. For
  // example, a@100, b@100, c@50 sorts as a, b, c.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.last_active != b.last_active) return a.last_active > b.last_active;
    return a.id < b.id;
  });
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The last component of a path as stored: "b" of "/a/b/" and of "/a/b/."; empty for a
// root and for a path that ends in "..".
std::string last_component(std::string_view text) {
  for (;;) {
    // size() > 1 keeps a lone "/". Example "/a/b/./": the trailing "/" goes, then "/.", leaving
    // "/a/b", whose filename is "b".
    if (text.size() > 1 && text.ends_with('/')) {
      text.remove_suffix(1);
    } else if (text.ends_with("/.")) {
      text.remove_suffix(2);
    } else {
      break;
    }
  }
  std::string name = platform::utf8_of(platform::path_from_utf8(text).filename());
  return name == "." || name == ".." ? std::string() : name;
}

Json header(const char* kind, const char* question) {
  Json o = Json::object();
  o["kind"] = kind;
  o["header"] = "Agent";
  o["question"] = question;
  return o;
}

Json resolve_name(const std::string& name) {
  Json o = Json::object();
  o["kind"] = "resolve";
  o["name"] = name;
  // An invalid name still gets every field, false or empty, plus an error, so the reader always
  // finds the same keys.
  if (!base::validate_id(name)) {
    o["error"] = "invalid id: " + name;
    o["in_this_repo_history"] = false;
    o["live"] = false;
    o["other_repos"] = Json::array();
    return o;
  }
  const auto ids = project_agent_ids();
  const bool in_history =
      std::any_of(ids.ids.begin(), ids.ids.end(), [&](const auto& e) { return e.id == name; });
  const fs::path repo = repository_dir();
  bool live = false;
  Json other = Json::array();
  auto add = [&](const std::string& text) {
    if (std::find(other.begin(), other.end(), Json(text)) == other.end()) other.push_back(text);
  };
  for (const auto& entry : home::enumerate_perches()) {
    // Skips worker perches and perches of other agents. live becomes true when any matching perch
    // is online, even one in this repo.
    if (home::is_worker_perch(entry.id) || entry.info.yav_id != name) continue;
    if (home::is_perch_online(entry.id)) live = true;
    if (!entry.info.cwd) {
      // A perch without a recorded directory is reported as "<unknown>" only when the name is not
      // in this repo's history.
      if (!in_history) add("<unknown>");
      continue;
    }
    // Perches in this repo are not listed. Other repos are named by last_component, and an empty
    // name is skipped.
    if (canonical_or_same(platform::path_from_utf8(*entry.info.cwd)) == repo) continue;
    const std::string last = last_component(*entry.info.cwd);
    if (!last.empty()) add(last);
  }
  o["in_this_repo_history"] = in_history;
  o["live"] = live;
  o["other_repos"] = other;
  return o;
}

}  // namespace

Json build_pick_spec() {
  const auto ids = project_agent_ids();
  const std::int64_t now = now_seconds();
  const fs::path repo = repository_dir();
  std::vector<PickCandidate> live;
  std::vector<PickCandidate> offline;
  for (const auto& entry : ids.ids) {
    PickCandidate c{entry.id, base::iso_to_epoch(entry.last_active)};
    (home::is_perch_online(entry.id) ? live : offline).push_back(std::move(c));
  }
  sort_candidates(live);
  sort_candidates(offline);

  if (ids.ids.empty()) {
    std::optional<std::string> prefix;
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) {
      const std::string last = platform::utf8_of(here.filename());
      // The prefix comes from the raw directory name, not the canonical one, and stays empty when
      // that name is not valid UTF-8.
      if (base::is_valid_utf8(last)) prefix = repo_prefix(last);
    }
    Json o = header("prompt-new",
                    "No agents in this repo's history yet. Pick a starter or type "
                    "your own.");
    o["options"] = starter_options(prefix);
    o["body_addendum"] =
        "No agents in this repo's history yet. Pick a starter or type your own short "
        "single-word ID.\n\nFull starter pool:\n" +
        join(starter_body_lines(prefix)) +
        "\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)";
    return o;
  }
  // Exactly one offline agent launches without asking, even when other agents are live.
  if (offline.size() == 1) {
    Json o = Json::object();
    o["kind"] = "auto";
    o["id"] = offline.front().id;
    return o;
  }
  if (offline.size() >= 2) {
    Json o = header("pick", "Which agent to launch?");
    // Only the first three sorted offline agents become options, while the body lists all of them.
    std::vector<PickCandidate> first(offline.begin(),
                                     offline.begin() + std::min<std::size_t>(3, offline.size()));
    o["options"] = pick_options(first, now);
    o["body_addendum"] = "All known agents in this repo:\n" + join(pick_body_lines(offline, now)) +
                         "\n\n(Or type a different name as 'Other'.)";
    return o;
  }
  // Reached only when the record is non-empty and no agent is offline, so live has at least one
  // entry.
  Json o = header("all-live",
                  "All known agents in this repo are currently live. Fork one or type a fresh "
                  "name in Other.");
  o["options"] = all_live_options(live, now, repo);
  return o;
}

Json build_spec(const std::optional<std::string>& resolve) {
  return resolve ? resolve_name(*resolve) : build_pick_spec();
}

int run_pick_spec(const std::optional<std::string>& resolve) {
  // The compact dump keeps the spec on one line. The exit status is 0 even when the write fails.
  const std::string line = base::dump_compact(build_spec(resolve)) + "\n";
  (void)platform::write_text(stdout, line);
  (void)platform::flush_text(stdout);
  return 0;
}

}  // namespace yav::live
