/*
 * Decides when the cadence echo commune is due, from the age of a .more-done sentinel file.
 * sentinel_paths gives its nested and flat locations, and pick_fresher_more_done takes the one
 * written later. fire_decision compares that file's age with the window from echo_commune_window,
 * and short_pulse_secs turns the time left into a wake delay. build_inner_argv lays out the
 * child's arguments, and remove_both_more_done clears both sentinels.
 */
#include "wrapper/echo_gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "home/layout.h"
#include "platform/file_times.h"
#include "platform/system.h"

namespace yav::wrapper {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

std::chrono::seconds echo_commune_window() {
  // Only a full decimal string from 0 to 86400 is taken: "600" gives 600 s, while "10m" or "90000"
  // fall back to kEchoCommuneWindow.
  if (auto text = platform::get_env_nonempty("YAV_ECHO_COMMUNE_WINDOW_SECS")) {
    std::uint64_t secs = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
    if (ec == std::errc() && end == text->data() + text->size() && secs <= 86400) {
      return std::chrono::seconds(secs);
    }
  }
  return kEchoCommuneWindow;
}

std::string FireDecision::debug() const {
  switch (kind) {
    case Kind::Fire:
      return "Fire";
    case Kind::SkipNoSentinel:
      return "SkipNoSentinel";
    case Kind::SkipSentinelFresh:
      return fmt::format("SkipSentinelFresh {{ remaining: {}ns }}", remaining.count());
  }
  // Reached only for a kind value outside the enum.
  return "SkipNoSentinel";
}

std::optional<nanoseconds> sentinel_age(const fs::path& path,
                                        std::chrono::system_clock::time_point now) {
  auto times = platform::file_times(path);
  if (!times) return std::nullopt;
  // Birth time is used when the platform reports one; otherwise the last write time stands in.
  const auto created = times->birth.value_or(times->modified);
  // A creation time in the future gives the largest age, so the sentinel counts as due at once.
  if (created > now) return nanoseconds::max();
  return std::chrono::duration_cast<nanoseconds>(now - created);
}

FireDecision fire_decision(const fs::path& path, nanoseconds window,
                           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return FireDecision::no_sentinel();
  auto age = sentinel_age(path, now);
  // Gone between the two looks: it was there, so it counts as due.
  if (!age || *age >= window) return FireDecision::fire();
  // Example: a 300 s window and a 120 s age give "fresh" with 180 s remaining.
  return FireDecision::fresh(window - *age);
}

bool should_fire(const fs::path& path, nanoseconds window,
                 std::chrono::system_clock::time_point now) {
  return fire_decision(path, window, now).kind == FireDecision::Kind::Fire;
}

std::optional<fs::path> pick_fresher_more_done(const fs::path& nested, const fs::path& flat) {
  std::error_code ec;
  const bool has_nested = fs::exists(nested, ec);
  // The shared error code is overwritten; an existence check that fails counts as "absent".
  const bool has_flat = fs::exists(flat, ec);
  if (!has_nested && !has_flat) return std::nullopt;
  if (!has_flat) return nested;
  if (!has_nested) return flat;
  std::error_code nested_ec, flat_ec;
  const auto nested_time = fs::last_write_time(nested, nested_ec);
  const auto flat_time = fs::last_write_time(flat, flat_ec);
  // On a tie, or when either time cannot be read, the nested path wins.
  if (!nested_ec && !flat_ec && flat_time > nested_time) return flat;
  return nested;
}

void remove_both_more_done(const fs::path& nested, const fs::path& flat) {
  std::error_code ec;
  fs::remove(nested, ec);
  // Errors are ignored, so an already missing file is not a problem.
  fs::remove(flat, ec);
}

std::optional<SentinelPaths> sentinel_paths(std::string_view self_id, std::string_view psyche_id) {
  auto nested = home::nested_perch_dir(self_id, psyche_id);
  auto flat = home::perch_dir(psyche_id);
  if (!nested || !flat) return std::nullopt;
  return SentinelPaths{*nested / ".more-done", *flat / ".more-done"};
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self) {
  std::vector<std::string> argv{"_echo-commune"};
  if (force) argv.emplace_back("--force");
  if (forward_to_self) argv.emplace_back("--forward-to-self");
  // The three ids follow any flags as positional arguments, in the order session, self, psyche.
  argv.emplace_back(session_uuid);
  argv.emplace_back(self_id);
  argv.emplace_back(psyche_id);
  return argv;
}

std::uint64_t short_pulse_secs(nanoseconds remaining) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  // Converts down to whole seconds, then applies the floor: 2.9 s becomes 2, and is raised to
  // kShortPulseFloor if that is larger.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(secs, kShortPulseFloor.count()));
}

}  // namespace yav::wrapper
