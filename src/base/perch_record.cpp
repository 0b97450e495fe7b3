/*
 * Converts the perch record between InfoJson and its `info.json` text, and offers two light pid
 * readers that bypass the typed read. info_to_json writes the keys in field order and omits absent
 * optionals. read_info_json reads through an ObjectReader: each bad key is marked with r.fail
 * while reading goes on, and finish returns the error. read_pid_key parses the file as generic
 * JSON, so it can give a pid even from a record the typed read would refuse.
 */
#include "base/perch_record.h"

#include <fmt/format.h>

#include <array>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/time_text.h"
#include "base/utf8.h"

namespace yav::base {
namespace {

// The one table of state names: perch_state_name and parse_perch_state both scan it, so a new
// state needs a row here as well as in the enum and in read_info_json's failure text.
constexpr std::array<std::pair<PerchState, std::string_view>, 7> kStateNames{{
    {PerchState::Listener, "listener"},
    {PerchState::Capsule, "capsule"},
    {PerchState::Live, "live"},
    {PerchState::Psyche, "psyche"},
    {PerchState::Spine, "spine"},
    {PerchState::Touch, "touch"},
    {PerchState::Working, "working"},
}};

std::optional<std::uint32_t> read_pid_key(const std::filesystem::path& perch_dir,
                                          std::string_view key) {
  auto text = read_file(perch_dir / "info.json", platform::Links::Refuse);
  // Invalid UTF-8 gives none before any parse is tried.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find(std::string(key));
  if (it == json->end()) return std::nullopt;
  // A text pid such as "BUSY" or an out-of-range number gives none.
  return json_as_u32(*it);
}

// A perch id as it names a folder (nested ids grow past the 64 bytes of an agent id), never
// one that a command line would read as an option.
bool is_record_id(std::string_view id) {
  // check_path_name rejects empty ids and other characters but has no length bound, so nested ids
  // longer than 64 bytes pass; only the leading '-' is added here.
  return check_path_name(id).has_value() && !id.starts_with('-');
}

}  // namespace

std::string_view perch_state_name(PerchState state) {
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  // Every enum value has a row above; only a value outside the enum reaches this line.
  return "listener";
}

std::optional<PerchState> parse_perch_state(std::string_view name) {
  for (const auto& [s, n] : kStateNames) {
    if (n == name) return s;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PidValue::as_number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
  return std::nullopt;
}

InfoJson InfoJson::make(std::string yav_id, std::string mode, std::uint32_t pid,
                        std::string session_id, PerchState state,
                        std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson info;
  info.yav_id = std::move(yav_id);
  // Stamped at creation and compared by operator==, so two records made at different moments
  // differ.
  info.started = format_timestamp();
  info.mode = std::move(mode);
  info.pid = PidValue::number(pid);
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

Json info_to_json(const InfoJson& info) {
  Json j = Json::object();
  j["yav_id"] = info.yav_id;
  j["started"] = info.started;
  j["mode"] = info.mode;
  // A numeric pid is written as a JSON number and a text pid as a string, so reading back yields
  // the same alternative.
  if (auto n = info.pid.as_number()) {
    j["pid"] = *n;
  } else {
    j["pid"] = std::get<std::string>(info.pid.value);
  }
  j["session_id"] = info.session_id;
  j["state"] = std::string(perch_state_name(info.state));
  // Absent optionals are left out rather than written as null.
  if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
  if (info.parent_id) j["parent_id"] = *info.parent_id;
  if (info.agent_id) j["agent_id"] = *info.agent_id;
  if (info.cwd) j["cwd"] = *info.cwd;
  if (!info.project_history.empty()) {
    Json list = Json::array();
    for (const auto& e : info.project_history) list.push_back(project_entry_to_json(e));
    j["project_history"] = std::move(list);
  }
  return j;
}

std::string write_info_json(const InfoJson& info) {
  return dump_compact(info_to_json(info));
}

tl::expected<InfoJson, JsonError> read_info_json(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return tl::unexpected(doc.error());
  ObjectReader r(doc->root(), &*doc, "perch record");
  InfoJson info;
  info.yav_id = r.required_string("yav_id");
  info.started = r.required_string("started");
  info.mode = r.required_string("mode");
  // Tried as a number first: 42 becomes a numeric pid, while the string "42" stays a text pid; a
  // negative number, or one above 4294967295, fails.
  if (const Json* pid = r.required("pid")) {
    if (auto n = json_as_u32(*pid)) {
      info.pid = PidValue::number(*n);
    } else if (pid->is_string()) {
      info.pid = PidValue::text(pid->get<std::string>());
    } else {
      r.fail("pid", "expected an integer from 0 to 4294967295 or a string");
    }
  }
  info.session_id = r.required_string("session_id");
  if (const Json* state = r.required("state")) {
    // A non-string state fails like an unknown name; matching is exact, so "Live" fails.
    auto parsed = state->is_string() ? parse_perch_state(state->get<std::string>()) : std::nullopt;
    if (parsed) {
      info.state = *parsed;
    } else {
      r.fail("state", "expected one of listener, capsule, live, psyche, spine, touch, working");
    }
  }
  info.parent_pid = r.optional_u32("parent_pid");
  info.parent_id = r.optional_string("parent_id");
  info.agent_id = r.optional_string("agent_id");
  info.cwd = r.optional_string("cwd");
  if (const Json* history = r.optional("project_history")) {
    if (!history->is_array()) {
      r.fail("project_history", "expected an array");
    } else {
      for (const Json& element : *history) {
        auto entry = read_project_entry(element, &*doc);
        if (!entry) {
          r.fail("project_history", entry.error().message);
          // Stops at the first bad entry, so only one project_history failure is recorded.
          break;
        }
        info.project_history.push_back(std::move(*entry));
      }
    }
  }
  // Ids and session ids go on to other processes' command lines (`live revive <id>`,
  // `_echo-commune <session> …`): a record whose ids are anything else is no record, and a
  // session id that is none reads as unknown (a hook sets it again at the session's start).
  if (!is_record_id(info.yav_id)) r.fail("yav_id", "not a perch id");
  // The id checks run after every key is read, so their failures are recorded beside any earlier
  // ones.
  if (info.parent_id && !is_record_id(*info.parent_id)) r.fail("parent_id", "not a perch id");
  if (!info.session_id.empty() && !is_session_id(info.session_id)) info.session_id.clear();
  // Only here does any failure marked by r.fail end the read; the partly filled info is then
  // dropped.
  if (auto done = r.finish(); !done) return tl::unexpected(done.error());
  return info;
}

tl::expected<InfoJson, JsonError> read_info_file(const std::filesystem::path& file) {
  auto text = read_file(file, platform::Links::Refuse);
  // A read failure becomes a JsonError carrying its message, so callers handle one error type.
  if (!text) return tl::unexpected(JsonError{text.error().message()});
  return read_info_json(*text);
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir) {
  // Unlike read_info_file, this passes over a record that is otherwise invalid and still returns
  // its pid.
  return read_pid_key(perch_dir, "pid");
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir) {
  return read_pid_key(perch_dir, "parent_pid");
}

}  // namespace yav::base
