// The echo-commune cadence gate: the `.more-done` sentinel that the Self's idle hook leaves
// in its Psyche's perch fires a cadence echo commune once it has stood for the whole window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace yav::wrapper {

/// How long a sentinel stands before the cadence echo commune fires.
inline constexpr std::chrono::seconds kEchoCommuneWindow{900};
/// The window in force: kEchoCommuneWindow, or YAV_ECHO_COMMUNE_WINDOW_SECS where a test sets
/// a shorter one.
std::chrono::seconds echo_commune_window();
/// The shortest next inner poll the gate asks for.
inline constexpr std::chrono::seconds kShortPulseFloor{60};

/// The gate's verdict on one sentinel.
struct FireDecision {
  enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
  Kind kind = Kind::SkipNoSentinel;
  std::chrono::nanoseconds remaining{0};  ///< SkipSentinelFresh only: window minus age

  static FireDecision fire() { return {Kind::Fire, {}}; }
  static FireDecision no_sentinel() { return {Kind::SkipNoSentinel, {}}; }
  static FireDecision fresh(std::chrono::nanoseconds left) { return {Kind::SkipSentinelFresh, left}; }
  bool operator==(const FireDecision&) const = default;
  /// "Fire", "SkipNoSentinel" or "SkipSentinelFresh { remaining: <n>ns }".
  std::string debug() const;
};

/// The sentinel's age at `now`: since its creation time, or, where the file system keeps no
/// creation time, since its last modification (the idle hook never rewrites an existing
/// sentinel, so that is its creation too). A creation in the future counts as the largest
/// age. None when the file cannot be examined.
std::optional<std::chrono::nanoseconds> sentinel_age(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = platform::wall_now());

/// SkipNoSentinel without a readable file; Fire when its age is at least `window` (or cannot
/// be read); else SkipSentinelFresh with what is left of the window.
FireDecision fire_decision(const std::filesystem::path& path, std::chrono::nanoseconds window,
                           std::chrono::system_clock::time_point now = platform::wall_now());

/// True exactly when `fire_decision` gives Fire.
bool should_fire(const std::filesystem::path& path, std::chrono::nanoseconds window,
                 std::chrono::system_clock::time_point now = platform::wall_now());

/// The copy the gate examines: the only one that exists, or, with both, the flat one only
/// when its modification time is strictly later; none when neither exists.
std::optional<std::filesystem::path> pick_fresher_more_done(const std::filesystem::path& nested,
                                                            const std::filesystem::path& flat);

/// Removes both copies; every failure (a missing file too) is ignored.
void remove_both_more_done(const std::filesystem::path& nested, const std::filesystem::path& flat);

/// The two places of a Psyche's sentinel.
struct SentinelPaths {
  std::filesystem::path nested;  ///< `<yavery>/<self>/nested/<psyche>/.more-done`
  std::filesystem::path flat;    ///< `<yavery>/<psyche>/.more-done` (older layout)
};
/// The sentinel paths of a pair; none when an id is no safe path name.
std::optional<SentinelPaths> sentinel_paths(std::string_view self_id, std::string_view psyche_id);

/// "_echo-commune", then "--force" and "--forward-to-self" as asked, then the three values.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self);

/// The next inner poll's interval for a fresh sentinel: the whole seconds left, at least 60.
std::uint64_t short_pulse_secs(std::chrono::nanoseconds remaining);

}  // namespace yav::wrapper
