/*
 * Converts the tracked agent record and its two kinds of history entry between the structs and
 * JSON. Writing builds each object key by key, so the key order follows the code, and the record
 * goes out as compact text. Reading parses the text once, then pulls each key with an ObjectReader
 * per object; list elements go through the same entry readers, and the first bad element fails its
 * list. history_entry_from_value also accepts a bare string as a project entry.
 */
#include "base/tracked_record.h"

namespace yav::base {
namespace {

// Reads a required list of entries; a missing list is empty.
template <typename Entry, typename ReadEntry>
std::vector<Entry> read_list(ObjectReader& r, std::string_view key, const JsonDocument* doc,
                             ReadEntry read_entry) {
  std::vector<Entry> out;
  // A missing list gives an empty vector with no failure; a list that is present but not an array
  // is reported through `r`.
  const Json* list = r.optional(key);
  if (list == nullptr) return out;
  if (!list->is_array()) {
    r.fail(key, "expected an array");
    return out;
  }
  for (const Json& element : *list) {
    auto entry = read_entry(element, doc);
    if (!entry) {
      // The element's message is reported under the list's key and the entries read so far are
      // discarded, so a list is read whole or not at all.
      r.fail(key, entry.error().message);
      return {};
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

Json machine_entry_to_json(const MachineHistoryEntry& entry) {
  Json j = Json::object();
  j["name"] = entry.name;
  j["first_seen"] = entry.first_seen;
  j["last_seen"] = entry.last_seen;
  return j;
}

Json project_entry_to_json(const ProjectHistoryEntry& entry) {
  Json j = Json::object();
  j["name"] = entry.name;
  j["branch"] = entry.branch;
  j["first_seen"] = entry.first_seen;
  j["last_seen"] = entry.last_seen;
  return j;
}

tl::expected<MachineHistoryEntry, JsonError> read_machine_entry(const Json& value,
                                                                const JsonDocument* doc) {
  ObjectReader r(value, doc, "machine history entry");
  MachineHistoryEntry e;
  e.name = r.required_string("name");
  e.first_seen = r.required_string("first_seen");
  e.last_seen = r.required_string("last_seen");
  // Fields are filled without checking each call; only finish() decides whether the entry is
  // returned, so a failed read never hands back a partly filled entry.
  if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  return e;
}

tl::expected<ProjectHistoryEntry, JsonError> read_project_entry(const Json& value,
                                                                const JsonDocument* doc) {
  ObjectReader r(value, doc, "project history entry");
  ProjectHistoryEntry e;
  e.name = r.required_string("name");
  e.branch = r.required_string("branch");
  e.first_seen = r.required_string("first_seen");
  e.last_seen = r.required_string("last_seen");
  if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  return e;
}

Json tracked_to_json(const TrackedAgentInfo& info) {
  Json j = Json::object();
  j["agent_id"] = info.agent_id;
  j["last_started"] = info.last_started;
  j["last_machine_name"] = info.last_machine_name;
  // An absent project name leaves the key out entirely instead of writing a value for it.
  if (info.last_project_name) j["last_project_name"] = *info.last_project_name;
  // Both history lists are always written, as empty arrays when there are no entries.
  j["machine_history"] = Json::array();
  for (const auto& e : info.machine_history)
    j["machine_history"].push_back(machine_entry_to_json(e));
  j["project_history"] = Json::array();
  for (const auto& e : info.project_history)
    j["project_history"].push_back(project_entry_to_json(e));
  return j;
}

std::string write_tracked_agent_info(const TrackedAgentInfo& info) {
  return dump_compact(tracked_to_json(info));
}

tl::expected<TrackedAgentInfo, JsonError> read_tracked_agent_info(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  // Text that is not JSON fails here, before any key is looked at.
  if (!doc) return tl::unexpected(doc.error());
  // The parsed document is passed down so that the entry readers can check for repeated keys in
  // it.
  ObjectReader r(doc->root(), &*doc, "tracked agent record");
  TrackedAgentInfo info;
  info.agent_id = r.required_string("agent_id");
  info.last_started = r.required_string("last_started");
  info.last_machine_name = r.required_string("last_machine_name");
  info.last_project_name = r.optional_string("last_project_name");
  info.machine_history =
      read_list<MachineHistoryEntry>(r, "machine_history", &*doc, read_machine_entry);
  info.project_history =
      read_list<ProjectHistoryEntry>(r, "project_history", &*doc, read_project_entry);
  if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  return info;
}

std::optional<ProjectHistoryEntry> history_entry_from_value(const Json& value,
                                                            std::string_view time) {
  if (value.is_string()) {
    // A bare string is a legacy entry: name "alpha" at time T becomes {"alpha", "", T, T}.
    return ProjectHistoryEntry{value.get<std::string>(), "", std::string(time), std::string(time)};
  }
  if (value.is_object()) {
    // No enclosing document is passed; an object that fails to read, such as one without `branch`,
    // gives none rather than an error.
    auto entry = read_project_entry(value, nullptr);
    if (entry) return *entry;
  }
  return std::nullopt;
}

}  // namespace yav::base
