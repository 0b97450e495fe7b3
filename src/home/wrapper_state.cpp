/*
 * Holds the wrapper handoff state of a Psyche perch and the wrapper pid files of the status
 * folder. A state parses from a JSON object or from a three- or four-element array; in both forms,
 * a session id that is neither empty nor a valid session id rejects the record. Paths come either
 * from a perch root or from a Self's nested perch and the flat perch, preferring the newer file
 * when both exist, and wait_for_wrapper_state polls that path. Two helpers convert between
 * steady-clock instants and Unix seconds through the current wall time.
 */
#include "home/wrapper_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/perch_id.h"
#include "base/print.h"
#include "base/utf8.h"
#include "home/perch_paths.h"
#include "platform/clock.h"
#include "platform/fs_quiet.h"
#include "platform/utf8_path.h"

namespace yav::home {

std::optional<std::uint32_t> read_wrapper_pid_file(std::string_view self_id) {
  auto file = psyche_wrapper_pid_file(self_id);
  if (!file) return std::nullopt;
  // Links are refused, and only decimal digits count, with an optional leading plus and
  // surrounding white space: "+42\n" gives 42, while "4x" or an empty file gives none.
  auto text = base::read_file(*file, platform::Links::Refuse);
  if (!text) return std::nullopt;
  std::string_view digits = base::trim_white_space(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t pid = 0;
  // from_chars reports result_out_of_range above 4294967295, so a pid too large for 32 bits reads
  // as none.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return pid;
}

std::vector<std::string> selves_with_wrapper_pid_file() {
  constexpr std::string_view prefix = ".psyche-wrapper-", suffix = ".pid";
  std::vector<std::string> selves;
  std::error_code ec;
  // Iterator errors end the loop quietly, so a missing status folder gives an empty list.
  for (std::filesystem::directory_iterator it(status_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = platform::utf8_of(it->path().filename());
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // For ".psyche-wrapper-alpha.pid" the middle is "alpha"; a middle that fails validate_id is
    // skipped.
    std::string self = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (base::validate_id(self)) selves.push_back(std::move(self));
  }
  return selves;
}
namespace {

namespace fs = std::filesystem;
using base::Json;

// Accepts any JSON integer that fits in int64: an unsigned value above 9223372036854775807 gives
// none instead of wrapping to a negative number, and a float gives none.
std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The session id goes to `claude --resume <id>`: anything but a session id (an empty one
// means "not yet published") makes the record no record, so it can never become an option.
bool valid_session(std::string_view id) {
  return id.empty() || base::is_session_id(id);
}

// The array form holds session id, generation and last fresh launch epoch in that order, with
// pulse_psyche optional as a fourth element; gen_start_epoch has no place in it and stays unset.
std::optional<WrapperHandoffState> from_array(const Json& array) {
  if (array.size() < 3 || array.size() > 4) return std::nullopt;
  WrapperHandoffState state;
  if (!array[0].is_string()) return std::nullopt;
  state.session_uuid = array[0].get<std::string>();
  if (!valid_session(state.session_uuid)) return std::nullopt;
  auto gen = base::json_as_u32(array[1]);
  auto epoch = as_i64(array[2]);
  if (!gen || !epoch) return std::nullopt;
  state.gen = *gen;
  state.last_fresh_launch_epoch = *epoch;
  if (array.size() == 4) {
    if (!array[3].is_boolean()) return std::nullopt;
    state.pulse_psyche = array[3].get<bool>();
  }
  return state;
}

// Creates the perch folder first, so a state can be written before the perch exists; an unresolved
// perch becomes invalid_argument with an empty path.
tl::expected<void, base::IoError> write_into(const PathResult& perch,
                                             const WrapperHandoffState& state) {
  if (!perch) {
    return tl::unexpected(
        base::IoError{fs::path(), std::make_error_code(std::errc::invalid_argument)});
  }
  std::error_code ec;
  fs::create_directories(*perch, ec);  // a failure shows in the write
  return write_atomic(*perch / kWrapperStateFile, state);
}

}  // namespace

std::string format_wrapper_state(const WrapperHandoffState& state) {
  Json json = Json::object();
  json["session_uuid"] = state.session_uuid;
  json["gen"] = state.gen;
  json["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  json["pulse_psyche"] = state.pulse_psyche;
  if (state.gen_start_epoch) json["gen_start_epoch"] = *state.gen_start_epoch;
  return base::dump_pretty(json);
}

std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text) {
  auto doc = base::JsonDocument::parse(text);
  if (!doc) return std::nullopt;
  const Json& root = doc->root();
  if (root.is_array()) return from_array(root);
  base::ObjectReader reader(root, &*doc, "wrapper state");
  WrapperHandoffState state;
  state.session_uuid = reader.required_string("session_uuid");
  if (const Json* gen = reader.required("gen")) {
    if (auto v = base::json_as_u32(*gen)) {
      state.gen = *v;
    } else {
      reader.fail("gen", "not an unsigned 32-bit integer");
    }
  }
  if (const Json* epoch = reader.required("last_fresh_launch_epoch")) {
    if (auto v = as_i64(*epoch)) {
      state.last_fresh_launch_epoch = *v;
    } else {
      reader.fail("last_fresh_launch_epoch", "not a 64-bit integer");
    }
  }
  if (const Json* pulse = reader.optional("pulse_psyche")) {
    if (pulse->is_boolean()) {
      state.pulse_psyche = pulse->get<bool>();
    } else {
      reader.fail("pulse_psyche", "not a boolean");
    }
  }
  if (const Json* start = reader.optional("gen_start_epoch")) {
    if (auto v = as_i64(*start)) {
      state.gen_start_epoch = *v;
    } else {
      reader.fail("gen_start_epoch", "not a 64-bit integer");
    }
  }
  if (!reader.finish()) return std::nullopt;
  // Checked after the members are read; an empty session id still passes here, and
  // wait_for_wrapper_state treats it as not yet published.
  if (!valid_session(state.session_uuid)) return std::nullopt;
  return state;
}

tl::expected<void, base::IoError> write_atomic(const fs::path& path,
                                               const WrapperHandoffState& state) {
  return base::atomic_write_string(path, format_wrapper_state(state));
}

// The file is removed even when its text does not parse, so a damaged state is consumed once and
// not seen again; a failed removal is ignored.
std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  auto text = base::read_file(path, platform::Links::Refuse);
  if (!text) return std::nullopt;
  std::error_code ec;
  fs::remove(path, ec);
  return parse_wrapper_state(*text);
}

PathResult wrapper_state_path_at(std::string_view self_id, std::string_view psyche_id) {
  auto perch = nested_perch_dir(self_id, psyche_id);
  if (!perch) return perch;
  return *perch / kWrapperStateFile;
}

// With only the nested file present, the nested path is chosen; with only the flat one, or
// neither, the flat path. When both exist, flat wins only if both write times could be read and
// flat's is strictly newer; otherwise nested wins.
PathResult wrapper_state_path_resolved(std::string_view self_id, std::string_view psyche_id) {
  auto nested = wrapper_state_path_at(self_id, psyche_id);
  if (!nested) return nested;
  auto flat_perch = perch_dir(psyche_id);
  if (!flat_perch) return *nested;
  const fs::path flat = *flat_perch / kWrapperStateFile;
  const bool has_nested = platform::entry_exists_quietly(*nested);
  const bool has_flat = platform::entry_exists_quietly(flat);
  if (has_nested && !has_flat) return *nested;
  if (!has_nested) return flat;
  std::error_code ec_n;
  std::error_code ec_f;
  auto t_nested = fs::last_write_time(*nested, ec_n);
  auto t_flat = fs::last_write_time(flat, ec_f);
  if (!ec_n && !ec_f && t_flat > t_nested) return flat;
  return *nested;
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id) {
  auto perch = resolve_perch_root(agent_id, ParentHint::infer());
  if (!perch) return std::nullopt;
  auto text = base::read_file(*perch / kWrapperStateFile, platform::Links::Refuse);
  if (!text) return std::nullopt;
  return parse_wrapper_state(*text);
}

tl::expected<void, base::IoError> write_wrapper_state(std::string_view agent_id,
                                                      const WrapperHandoffState& state) {
  return write_into(resolve_perch_root(agent_id, ParentHint::infer()), state);
}

tl::expected<void, base::IoError> write_wrapper_state_at(std::string_view self_id,
                                                         std::string_view psyche_id,
                                                         const WrapperHandoffState& state) {
  return write_into(nested_perch_dir(self_id, psyche_id), state);
}

std::optional<WrapperHandoffState> wait_for_wrapper_state(std::string_view self_id,
                                                          std::string_view psyche_id,
                                                          std::string_view label,
                                                          const WrapperStateWait& wait) {
  const auto start = platform::steady_now();
  // Each attempt resolves the path afresh, so a file that appears in the other perch between
  // attempts is still found; the last attempt does not sleep.
  for (int attempt = 1; attempt <= wait.attempts; ++attempt) {
    if (auto path = wrapper_state_path_resolved(self_id, psyche_id)) {
      if (auto text = base::read_file(*path, platform::Links::Refuse)) {
        auto state = parse_wrapper_state(*text);
        // A record whose session id is still empty is not yet published and counts as a failed
        // attempt.
        if (state && !state->session_uuid.empty()) {
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - start)
                  .count();
          base::print(stderr, "wrapper-state read: {}ms ({})\n", ms, label);
          return state;
        }
      }
    }
    if (attempt < wait.attempts) std::this_thread::sleep_for(wait.interval);
  }
  base::print(stderr,
              "WARNING: wrapper-state.json missing or empty session_uuid for {} after {}ms ({}); "
              "skipping row\n",
              self_id, 20000, label);
  return std::nullopt;
}

// Subtracts the time elapsed on the steady clock from the current Unix time: an instant 90 seconds
// ago, with the wall clock at 1000, gives 910. A wall clock before 1970 is taken as 0.
std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point instant) {
  const std::int64_t now = std::max<std::int64_t>(platform::unix_now(), 0);
  const auto elapsed = platform::steady_now() - instant;
  return now - std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

constexpr std::int64_t kOldestAge = 4'000'000'000;  // seconds, about 126 years

std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch) {
  const auto now = platform::steady_now();
  const std::int64_t wall = std::max<std::int64_t>(platform::unix_now(), 0);
  // An epoch at or after the current wall time maps to now, so a stored future time never gives an
  // instant ahead of the steady clock.
  if (epoch >= wall) return now;
  // Nanosecond time points overflow some 290 years away; nothing older can be told apart.
  // Compared before subtracting: a stored epoch far below zero would overflow the age.
  if (epoch < wall - kOldestAge) return now;
  return now - std::chrono::seconds(wall - epoch);
}

}  // namespace yav::home
