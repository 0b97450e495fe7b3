/*
 * Converts the sync record between its struct and JSON and keeps it as the "sync" member of
 * settings.json. Decoding goes through one reader that collects failures, both for the member
 * inside the file and for standalone text; given a parsed document it also rejects repeated
 * members. Reading is forgiving and falls back to the default record. Writing holds the record
 * lock, rereads the whole file, replaces only "sync" and refuses to overwrite a file it cannot
 * understand.
 */
#include "home/sync_settings.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/print.h"
#include "home/atomic_file.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/text_file.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace {

using yav::base::Json;
using yav::base::JsonError;

// The single table behind both directions of the text mapping: a state with no row here is written
// as "unset" by sync_state_text and can never be parsed.
constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateTexts{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

// An absent text becomes an explicit null, so the written object holds all ten members every time.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// A counter member: missing keeps the default; anything but a whole number in range fails.
void read_counter(yav::base::ObjectReader& reader, std::string_view key, std::uint32_t& out) {
  const Json* value = reader.optional(key);
  if (value == nullptr) return;
  if (auto n = yav::base::json_as_u32(*value)) {
    out = *n;
  } else {
    reader.fail(key, "expected an integer from 0 to 4294967295");
  }
}

// Shared by the record decoder and decode_sync_state: only a JSON string equal to one of the five
// texts passes; a number or "Enabled" fails with the value's own JSON text in the message.
tl::expected<SyncState, JsonError> state_from_json(const Json& value) {
  if (value.is_string()) {
    if (auto state = parse_sync_state(value.get_ref<const std::string&>())) return *state;
  }
  return tl::make_unexpected(JsonError{fmt::format("not a sync state: {}", value.dump())});
}

}  // namespace

std::string_view sync_state_text(SyncState state) {
  for (const auto& [s, text] : kStateTexts) {
    if (s == state) return text;
  }
  // Reached only for a value that has no row in the table.
  return "unset";
}

std::optional<SyncState> parse_sync_state(std::string_view text) {
  for (const auto& [state, t] : kStateTexts) {
    if (t == text) return state;
  }
  return std::nullopt;
}

Json sync_settings_to_json(const SyncSettings& s) {
  Json j = Json::object();
  // The state is stored as its text, e.g. RemindLater as "remind-later", never as the enum's
  // number.
  j["state"] = std::string(sync_state_text(s.state));
  j["remote_url"] = optional_text(s.remote_url);
  j["last_prompted_ts"] = optional_text(s.last_prompted_ts);
  j["remind_after_ts"] = optional_text(s.remind_after_ts);
  j["acked_ts"] = optional_text(s.acked_ts);
  j["consecutive_failures"] = s.consecutive_failures;
  j["recovered_aborts"] = s.recovered_aborts;
  j["last_failure_ts"] = optional_text(s.last_failure_ts);
  j["last_failure_reason"] = optional_text(s.last_failure_reason);
  j["next_retry_after_ts"] = optional_text(s.next_retry_after_ts);
  return j;
}

tl::expected<SyncSettings, JsonError> sync_settings_from_json(const Json& value,
                                                              const yav::base::JsonDocument* doc) {
  yav::base::ObjectReader reader(value, doc, "sync");
  SyncSettings s;
  if (const Json* state = reader.optional("state")) {
    if (auto parsed = state_from_json(*state)) {
      s.state = *parsed;
    } else {
      reader.fail("state", parsed.error().message);
    }
  }
  s.remote_url = reader.optional_string("remote_url");
  s.last_prompted_ts = reader.optional_string("last_prompted_ts");
  s.remind_after_ts = reader.optional_string("remind_after_ts");
  s.acked_ts = reader.optional_string("acked_ts");
  read_counter(reader, "consecutive_failures", s.consecutive_failures);
  read_counter(reader, "recovered_aborts", s.recovered_aborts);
  s.last_failure_ts = reader.optional_string("last_failure_ts");
  s.last_failure_reason = reader.optional_string("last_failure_reason");
  s.next_retry_after_ts = reader.optional_string("next_retry_after_ts");
  // Any failure recorded above, such as an unknown state, fails the whole record here instead of
  // keeping the members that did decode.
  if (auto done = reader.finish(); !done) return tl::make_unexpected(done.error());
  return s;
}

std::string encode_sync_settings(const SyncSettings& settings) {
  return yav::base::dump_compact(sync_settings_to_json(settings));
}

tl::expected<SyncSettings, JsonError> decode_sync_settings(std::string_view text) {
  auto doc = yav::base::JsonDocument::parse(text);
  if (!doc) return tl::make_unexpected(doc.error());
  return sync_settings_from_json(doc->root(), &*doc);
}

std::string encode_sync_state(SyncState state) {
  return yav::base::dump_compact(Json(std::string(sync_state_text(state))));
}

tl::expected<SyncState, JsonError> decode_sync_state(std::string_view text) {
  auto doc = yav::base::JsonDocument::parse(text);
  if (!doc) return tl::make_unexpected(doc.error());
  return state_from_json(doc->root());
}

std::filesystem::path sync_settings_path() {
  return qvl_home() / "settings.json";
}

SyncSettings read_sync_settings() {
  auto text = read_utf8_file(sync_settings_path());
  if (!text) return {};
  // A repeated key is merged (first place, last value), so no JsonDocument here.
  auto root = yav::base::parse_json(*text);
  if (!root || !root->is_object()) return {};
  auto sync = root->find("sync");
  if (sync == root->end()) return {};
  // A sync member that fails to decode gives the default record, so a damaged record reads as
  // Unset rather than as an error.
  return sync_settings_from_json(*sync, nullptr).value_or(SyncSettings{});
}

std::string SyncSettingsWriteError::message() const {
  return fmt::format("{}: {}", platform::utf8_of(path), reason);
}

tl::expected<void, SyncSettingsWriteError> write_sync_settings(const SyncSettings& settings) {
  std::filesystem::path path = sync_settings_path();
  auto lock = lock_record(path);
  // The lock is taken before the file is read, so no other writer can change it between the read
  // here and the atomic replace below.
  if (!lock) return tl::make_unexpected(SyncSettingsWriteError{path, lock.error().code.message()});

  // Only a missing file starts afresh: anything else that is there belongs to the user or
  // another tool and must not be replaced by an object holding "sync" alone.
  Json root = Json::object();
  std::optional<std::string> unreadable;
  if (auto text = read_utf8_file(path)) {
    auto parsed = yav::base::parse_json(*text);
    if (!parsed) {
      unreadable = "not valid JSON";
    } else if (!parsed->is_object()) {
      unreadable = "its root is not a JSON object";
    } else {
      root = std::move(*parsed);
    }
  } else if (text.error().code != std::errc::no_such_file_or_directory) {
    unreadable = text.error().code.message();
  }
  if (unreadable) {
    SyncSettingsWriteError error{path,
                                 fmt::format("cannot be read as a JSON object ({})", *unreadable)};
    base::print(stderr, "WARNING: {} (sync settings not saved; file left unchanged)\n",
                error.message());
    return tl::make_unexpected(std::move(error));
  }

  // Replaces only the sync member; every other member parsed above is written back unchanged.
  root["sync"] = sync_settings_to_json(settings);
  if (auto written = atomic_write_string(path, yav::base::dump_pretty(root)); !written) {
    return tl::make_unexpected(SyncSettingsWriteError{path, written.error().code.message()});
  }
  return {};
}

}  // namespace yav::home
