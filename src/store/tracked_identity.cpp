/*
 * Keeps an agent's tracked record in the history store current and reads a summary back from it.
 * `bump_tracked_agent_info` ensures the agent's worktree exists, then locks, reads and parses the
 * record, or starts from a skeleton. It then applies the trigger's changes through `set_text` and
 * history appends, marking `changed` for each. It writes the file atomically only when something
 * changed. `read_tracked_agent_info_or_fallback` prefers the tracked record and otherwise builds a
 * summary from the agent's perch info file.
 */
#include "store/tracked_identity.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "base/json.h"
#include "base/print.h"
#include "base/time_text.h"
#include "base/tracked_record.h"
#include "base/utf8.h"
#include "home/atomic_file.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/machine.h"
#include "home/project_history.h"
#include "platform/path_lock.h"
#include "platform/utf8_path.h"
#include "store/worktree.h"

namespace yav::store {

using base::Json;

namespace {

// The starting record for a missing or unparseable file; `last_project_name` starts as JSON null,
// not empty text.
Json skeleton(std::string_view agent_id) {
  Json record = Json::object();
  record["agent_id"] = std::string(agent_id);
  record["last_started"] = "";
  record["last_machine_name"] = "";
  record["machine_history"] = Json::array();
  record["project_history"] = Json::array();
  record["last_project_name"] = nullptr;
  return record;
}

// Sets `key` to the text `value` unless it already holds exactly that; true on a change.
bool set_text(Json& record, const char* key, std::string_view value) {
  const auto it = record.find(key);
  // A value under `key` that is not a string counts as different, so it is overwritten with the
  // text.
  if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value)
    return false;
  record[key] = std::string(value);
  return true;
}

Json array_or_empty(const Json& record, const char* key) {
  const auto it = record.find(key);
  // A missing key and a non-array value both give an empty array, so a malformed history is
  // treated as empty.
  return it != record.end() && it->is_array() ? *it : Json::array();
}

void warn_unreadable(const std::filesystem::path& file, std::string_view reason) {
  base::print(stderr, "WARNING: cannot read tracked record {}: {} (left unchanged)\n",
              platform::utf8_of(file), reason);
}

}  // namespace

bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& project_names,
                             std::string_view branch) {
  // Invalid ids are rejected before any path is built or any lock is taken.
  if (!home::validate_id_chars(agent_id)) return false;
  const std::string host = home::hostname();
  const std::string now = base::now_iso_utc();
  auto path = home::tracked_agent_info_path(agent_id);
  if (!path) return false;
  // The record is `agents/<id>/info.json`, so the lock taken below on
  // `parent_path().parent_path()` covers the folder holding every agent.
  const std::filesystem::path file = *path;
  (void)ensure_agent_worktree(agent_id);  // also registers the sync remote

  // Boot, commune and sign-off may update one record at once: serialise the read, change
  // and replace on the folder of all agents, so no lock file lands in a worktree. After the
  // bounded wait the update goes on unlocked rather than hang behind a stopped holder.
  auto lock = platform::lock_path(file.parent_path().parent_path(), platform::LockTarget::Directory,
                                  home::kRecordLockWait);

  Json record;
  auto text = home::read_file(file);
  if (!text) {
    // Any read failure other than a missing file leaves the record untouched and reports no
    // change.
    if (text.error().code != std::errc::no_such_file_or_directory) {
      warn_unreadable(file, text.error().code.message());
      return false;
    }
    record = skeleton(agent_id);
  } else if (!base::is_valid_utf8(*text)) {
    warn_unreadable(file, "not valid UTF-8");
    return false;
  } else if (auto parsed = base::parse_json(*text)) {
    // Valid JSON that is not an object, such as an array, is left unwritten and unwarned.
    if (!parsed->is_object()) return false;
    record = std::move(*parsed);
  } else {
    // Text that does not parse is replaced wholesale by a skeleton, so its old keys are lost.
    record = skeleton(agent_id);
  }

  bool changed = set_text(record, "agent_id", agent_id);
  // Only "boot" and "migrate" move `last_started`; "migrate" also records projects below.
  const bool starts = trigger == "boot" || trigger == "migrate";
  if (starts) changed |= set_text(record, "last_started", now);
  changed |= set_text(record, "last_machine_name", host);

  Json machines = array_or_empty(record, "machine_history");
  // The copy lets a value comparison decide whether the append altered the history.
  const Json machines_before = machines;
  home::append_history_entry(machines, host, std::nullopt, now);
  if (machines != machines_before) {
    record["machine_history"] = std::move(machines);
    changed = true;
  }

  const bool records_projects =
      trigger == "commune" || trigger == "signoff" || trigger == "migrate";
  // With names given, the first becomes `last_project_name`, and every name is appended with the
  // same branch and time.
  if (records_projects && !project_names.empty()) {
    changed |= set_text(record, "last_project_name", project_names.front());
    Json projects = array_or_empty(record, "project_history");
    const Json projects_before = projects;
    home::normalize_legacy_strings_to_objects(projects, now);
    for (const auto& name : project_names) home::append_history_entry(projects, name, branch, now);
    if (projects != projects_before) {
      record["project_history"] = std::move(projects);
      changed = true;
    }
  }

  // The result is false both for no change and for every early exit above.
  if (!changed) return false;
  // True only when the atomic write succeeds.
  return home::atomic_write_string(file, base::dump_compact(record)).has_value();
}

std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id) {
  // Any failure in path, read or parse of the tracked record falls through to the perch record.
  if (auto path = home::tracked_agent_info_path(agent_id)) {
    if (auto text = home::read_file(*path)) {
      if (auto info = base::read_tracked_agent_info(*text))
        return TrackedAgentSummary{info->last_started, info->last_machine_name,
                                   info->last_project_name};
    }
  }
  auto perch_file = home::info_file(agent_id);
  if (!perch_file) return std::nullopt;
  auto text = home::read_file(*perch_file);
  if (!text) return std::nullopt;
  auto perch = base::parse_json(*text);
  if (!perch) return std::nullopt;

  TrackedAgentSummary summary;
  // The machine is always the current host, since the perch record is not read for it.
  summary.last_machine_name = home::hostname();
  // JSON that is not an object still yields a summary holding just the hostname.
  if (!perch->is_object()) return summary;
  if (auto it = perch->find("started"); it != perch->end() && it->is_string())
    summary.last_started = it->get<std::string>();
  if (auto it = perch->find("project_history");
      it != perch->end() && it->is_array() && !it->empty()) {
    // Only the first history entry is used; it may be a plain string or an object with a "name".
    const Json& first = it->front();
    std::optional<std::string> name;
    if (first.is_string()) {
      name = first.get<std::string>();
    } else if (first.is_object()) {
      if (auto n = first.find("name"); n != first.end() && n->is_string())
        name = n->get<std::string>();
    }
    // An empty name leaves `last_project_name` unset.
    if (name && !name->empty()) summary.last_project_name = name;
  }
  return summary;
}

}  // namespace yav::store
