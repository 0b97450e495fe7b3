// The perch record `info.json`: InfoJson, PerchState, PidValue, and the pid readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/tracked_record.h"

namespace yav::base {

/// The kind of a perch, stored by its lower-case name.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

/// "listener", "capsule", "live", "psyche", "spine", "touch" or "working".
std::string_view perch_state_name(PerchState state);
/// The state of an exact stored name; none for any other text ("Live" included).
std::optional<PerchState> parse_perch_state(std::string_view name);

/// A pid stored as a number or as a text in place of a process (a listener shutting down
/// writes "BUSY").
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
  static PidValue text(std::string text) { return PidValue{std::move(text)}; }
  bool is_number() const { return std::holds_alternative<std::uint32_t>(value); }
  bool is_text() const { return !is_number(); }
  /// The number; none for a text pid.
  std::optional<std::uint32_t> as_number() const;
  bool operator==(const PidValue&) const = default;
};

/// The perch record. Field order is key order.
struct InfoJson {
  std::string yav_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;

  /// A new record: `started` is `format_timestamp()` now, `pid` a number, no parent id,
  /// agent id or history.
  static InfoJson make(std::string yav_id, std::string mode, std::uint32_t pid,
                       std::string session_id, PerchState state,
                       std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  bool operator==(const InfoJson&) const = default;
};

/// The record as a JSON object (absent optionals and an empty history left out).
Json info_to_json(const InfoJson& info);
/// The compact one-line text of the record, as stored in `info.json`.
std::string write_info_json(const InfoJson& info);
/// The typed read of a record's text (see the record's reading rules: keys in any order,
/// unknown keys skipped and may repeat, known keys at most once, nothing after the object).
/// `yav_id` and `parent_id` must be perch ids not beginning with '-'; a `session_id` that is
/// not a session id (`is_session_id`) reads as the empty text.
tl::expected<InfoJson, JsonError> read_info_json(std::string_view text);
/// Reads and parses a record file; a missing or unreadable file is an error too.
tl::expected<InfoJson, JsonError> read_info_file(const std::filesystem::path& file);

/// `pid` of `<dir>/info.json` read as generic JSON: a JSON integer from 0 to 4294967295;
/// none for a text pid, a missing or unreadable file, or anything else.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);
/// `parent_pid` of `<dir>/info.json`, read like `get_pid_from_info`.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

}  // namespace yav::base
