/*
 * Edits the project_history array of a perch's flat info.json as generic JSON, whose elements are
 * bare name strings or objects with name, branch, first_seen and last_seen. append_project_history
 * reads the record, reads it again under the record lock, converts legacy strings, merges each
 * name, and writes only when the history changed, through write_perch_record so the perches stamp
 * is bumped too. The lookups match names in either element form.
 */
#include "home/project_history.h"

#include <unordered_set>

#include "base/time_text.h"
#include "home/atomic_file.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/machine.h"
#include "home/perches_stamp.h"
#include "home/project_name.h"
#include "home/text_file.h"

namespace yav::home {
namespace {

using yav::base::Json;

// The name of a history element: a bare string, or an object's string "name".
const std::string* entry_name(const Json& element) {
  // A non-string name in an object, or any other element type, yields null, so such elements never
  // match a name.
  if (element.is_string()) return &element.get_ref<const std::string&>();
  if (element.is_object()) {
    auto it = element.find("name");
    if (it != element.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return nullptr;
}

// Only object elements count here, which keeps append_history_entry from refreshing a bare string
// and lets normalization tell object names from legacy strings.
const std::string* object_name(const Json& element) {
  return element.is_object() ? entry_name(element) : nullptr;
}

// None when the perch has no record path, the file cannot be read as UTF-8, or its JSON is not an
// object.
std::optional<Json> read_record_object(std::string_view perch_id) {
  auto path = info_file(perch_id);
  if (!path) return std::nullopt;
  auto text = read_utf8_file(*path);
  if (!text) return std::nullopt;
  auto root = yav::base::parse_json(*text);
  if (!root || !root->is_object()) return std::nullopt;
  return std::move(*root);
}

// Positions must line up, while each pair of elements is compared with member order ignored; the
// same entries in a different order count as different.
bool histories_equal(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!yav::base::json_equal_ignoring_order(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool append_history_entry(Json& history, std::string_view name,
                          std::optional<std::string_view> branch, std::string_view now) {
  if (!history.is_array()) return false;
  for (Json& element : history) {
    const std::string* existing = object_name(element);
    if (existing == nullptr || *existing != name) continue;
    element["last_seen"] = now;
    if (branch) element["branch"] = *branch;
    return true;
  }
  Json entry = Json::object();
  entry["name"] = name;
  if (branch) entry["branch"] = *branch;
  entry["first_seen"] = now;
  entry["last_seen"] = now;
  history.push_back(std::move(entry));
  return true;
}

void normalize_legacy_strings_to_objects(Json& history, std::string_view fallback_ts) {
  if (!history.is_array()) return;
  std::unordered_set<std::string> seen;
  for (const Json& element : history) {
    if (const std::string* name = object_name(element)) seen.insert(*name);
  }
  Json normalized = Json::array();
  for (Json& element : history) {
    if (!element.is_string()) {
      normalized.push_back(std::move(element));
      continue;
    }
    std::string name = element.get<std::string>();
    // A string whose name was already seen is dropped: ["a", {"name":"a"}, "b", "b"] becomes the
    // "a" object followed by one new "b" object.
    if (!seen.insert(name).second) continue;
    Json entry = Json::object();
    entry["name"] = std::move(name);
    entry["branch"] = "";
    entry["first_seen"] = fallback_ts;
    entry["last_seen"] = fallback_ts;
    normalized.push_back(std::move(entry));
  }
  history = std::move(normalized);
}

bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            std::optional<std::string_view> branch) {
  if (names.empty()) return false;
  auto path = info_file(perch_id);
  // Checked before locking so that no lock file is left in a directory without a record.
  if (!path || !read_record_object(perch_id)) return false;

  // Another process (the listener's "BUSY" rewrite, another upkeep) may rewrite the record
  // between our read and our rename; the lock makes each rewrite start from the last one.
  auto lock = lock_record(*path);
  if (!lock) return false;
  // Read again under the lock, since the first read only proved that a record exists.
  auto root = read_record_object(perch_id);
  if (!root) return false;

  const std::string now = yav::base::now_iso_utc();
  Json before = Json::array();
  // A missing or non-array history starts empty and is replaced by an array on write.
  if (auto it = root->find("project_history"); it != root->end() && it->is_array()) before = *it;
  Json history = before;
  normalize_legacy_strings_to_objects(history, now);
  for (const std::string& name : names) append_history_entry(history, name, branch, now);
  // Every matched entry gets last_seen = now, so a repeat call writes nothing only when now equals
  // the stored time and no legacy string was converted.
  if (histories_equal(history, before)) return false;

  (*root)["project_history"] = std::move(history);
  return write_perch_record(*path, yav::base::dump_compact(*root)).has_value();
}

bool record_current_project(std::string_view perch_id) {
  auto names = derive_current_repo_names();
  if (names.empty()) return false;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  // The branch is always passed as a value, so a matched entry's branch is overwritten, with empty
  // text outside a repository or when HEAD names none.
  const std::string branch =
      !ec && git_ancestor(here) ? head_branch_or_empty(here) : std::string();
  return append_project_history(perch_id, names, branch);
}

bool perch_has_repo_history(std::string_view perch_id, std::string_view repo) {
  auto root = read_record_object(perch_id);
  if (!root) return false;
  auto it = root->find("project_history");
  if (it == root->end() || !it->is_array()) return false;
  for (const Json& element : *it) {
    const std::string* name = entry_name(element);
    if (name != nullptr && *name == repo) return true;
  }
  return false;
}

bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (perch_has_repo_history(perch_id, name)) return true;
  }
  return false;
}

}  // namespace yav::home
