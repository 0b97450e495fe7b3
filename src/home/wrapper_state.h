// `wrapper-state.json` in a Psyche perch: the Psyche's current session id and what a
// successor wrapper needs to carry the session on (generation, 24-hour clock, pulse switch,
// the generation's start). `live start` and sign-off read the session id here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/atomic_write.h"
#include "home/layout.h"

namespace yav::home {

/// The pid that the Self's wrapper pid file (`psyche_wrapper_pid_file`) names: its text
/// trimmed, an optional '+', then digits only. None when there is no such file (a link
/// counts as none) or it holds no such number. Whether that process runs is not checked.
std::optional<std::uint32_t> read_wrapper_pid_file(std::string_view self_id);

/// The Self ids of every wrapper pid file under `<home>/status` whose name holds a valid id.
std::vector<std::string> selves_with_wrapper_pid_file();

/// The record. Members in this order are the order of the JSON keys.
struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen = 0;
  /// Unix seconds of the session's last fresh launch (the 24-hour refresh counts from it).
  std::int64_t last_fresh_launch_epoch = 0;
  /// Whether a PULSE_TRIGGER wakes the Psyche; false when the key is missing.
  bool pulse_psyche = false;
  /// Unix seconds at which the wrapper generation began (its first, cold-started process):
  /// a sign-off written after it belongs to the generation, whichever process of it runs.
  /// Missing in records of older writers.
  std::optional<std::int64_t> gen_start_epoch;
  bool operator==(const WrapperHandoffState&) const = default;
};

/// The file's name inside the perch.
inline constexpr std::string_view kWrapperStateFile = "wrapper-state.json";

/// The written form: two-space indented, the four keys in order, then `gen_start_epoch`
/// when present; no final line break.
std::string format_wrapper_state(const WrapperHandoffState& state);

/// Reads one record: exactly one JSON value, an object with `session_uuid` (string), `gen`
/// (0..4294967295), `last_fresh_launch_epoch` (signed 64-bit integer), optional
/// `pulse_psyche` (boolean) and `gen_start_epoch` (signed 64-bit integer); unknown keys
/// skipped, a repeated known key refused. Also an array of three or four values in field
/// order. The session id must be empty or a session id (`base::is_session_id`): it goes to
/// claude's command line. None for anything else.
std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text);

/// Replaces `path` atomically with the record; the directory must exist.
tl::expected<void, base::IoError> write_atomic(const std::filesystem::path& path,
                                               const WrapperHandoffState& state);

/// Reads and consumes a record: missing or unreadable gives none and removes nothing; a
/// file that was read is removed (a failed removal ignored), and its record given when it
/// decodes.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

/// `<yavery>/<self_id>/nested/<psyche_id>/wrapper-state.json`.
PathResult wrapper_state_path_at(std::string_view self_id, std::string_view psyche_id);

/// Where to read a pair's record: the nested file, or the flat `<yavery>/<psyche_id>/…`
/// that older versions wrote when only it exists (or neither does), or when both exist and
/// the flat one was modified strictly later.
PathResult wrapper_state_path_resolved(std::string_view self_id, std::string_view psyche_id);

/// The record in the perch of `agent_id` (a Psyche id nests under its Self), never
/// removed; none when missing, unreadable or not a record.
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id);

/// Writes the record into the perch of `agent_id` (parent inferred), creating the perch.
tl::expected<void, base::IoError> write_wrapper_state(std::string_view agent_id,
                                                      const WrapperHandoffState& state);

/// Writes the record into the nested perch of `psyche_id` under `self_id`, creating it.
tl::expected<void, base::IoError> write_wrapper_state_at(std::string_view self_id,
                                                         std::string_view psyche_id,
                                                         const WrapperHandoffState& state);

/// How often and how far apart `wait_for_wrapper_state` reads.
struct WrapperStateWait {
  int attempts = 80;
  std::chrono::milliseconds interval{250};
};

/// Reads the pair's record (resolved path, never removed) until one has a session id. On
/// success prints "wrapper-state read: {ms}ms ({label})" on standard error and gives it;
/// otherwise prints "WARNING: wrapper-state.json missing or empty session_uuid for {self_id}
/// after 20000ms ({label}); skipping row" and gives none.
std::optional<WrapperHandoffState> wait_for_wrapper_state(std::string_view self_id,
                                                          std::string_view psyche_id,
                                                          std::string_view label,
                                                          const WrapperStateWait& wait = {});

/// Unix seconds at which a monotonic instant lay: now's Unix second (0 before 1970) minus
/// the whole seconds elapsed since `instant`.
std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point instant);

/// The monotonic instant of a Unix second: as many seconds before now as `epoch` lies in
/// the past; now for an epoch now or in the future (or too far back to represent).
std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch);

}  // namespace yav::home
