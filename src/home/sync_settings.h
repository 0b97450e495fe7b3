// The "sync" object of the home directory's settings.json: the record of the optional
// mirroring of the history store to a remote. Other members of the file belong to others and
// are kept as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/json.h"

namespace yav::home {

/// The state of sync, stored as its text.
enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

/// "unset", "enabled", "declined", "remind-later" or "failing".
std::string_view sync_state_text(SyncState state);
/// The state of an exact stored text; none for any other ("Enabled" included).
std::optional<SyncState> parse_sync_state(std::string_view text);

/// The sync record. Member order is the order of the JSON members.
struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;
  bool operator==(const SyncSettings&) const = default;
};

/// All ten members in order; absent texts as null.
yav::base::Json sync_settings_to_json(const SyncSettings& settings);
/// Decodes a "sync" value: members may be missing (defaults), unknown ones are ignored, one
/// member of the wrong kind fails the whole record. `doc` (may be null) makes a repeated
/// member an error.
tl::expected<SyncSettings, yav::base::JsonError> sync_settings_from_json(
    const yav::base::Json& value, const yav::base::JsonDocument* doc);

/// The record as one compact line.
std::string encode_sync_settings(const SyncSettings& settings);
/// Decodes standalone text: as `sync_settings_from_json`, and a repeated member or anything
/// but white space after the value is an error.
tl::expected<SyncSettings, yav::base::JsonError> decode_sync_settings(std::string_view text);
/// The state as a JSON string, e.g. "\"remind-later\"".
std::string encode_sync_state(SyncState state);
/// Decodes a JSON string holding one of the five stored texts.
tl::expected<SyncState, yav::base::JsonError> decode_sync_state(std::string_view text);

/// `<home>/settings.json`.
std::filesystem::path sync_settings_path();

/// The stored record; the default record when the file is missing or unreadable, its root is
/// not an object, it has no "sync" member or that member does not decode. Prints nothing.
SyncSettings read_sync_settings();

/// Why a record was not stored.
struct SyncSettingsWriteError {
  std::filesystem::path path;
  std::string reason;
  /// "<path>: <reason>"
  std::string message() const;
};

/// Stores the record as the "sync" member of settings.json (in its place, or last), keeping
/// every other member, two-space indented, replaced atomically under the record lock. A file
/// that exists but cannot be read as a JSON object is left as it is: a warning goes to
/// standard error and the error is returned.
tl::expected<void, SyncSettingsWriteError> write_sync_settings(const SyncSettings& settings);

}  // namespace yav::home
