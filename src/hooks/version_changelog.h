// The changelog offered once after an update: the last-seen-version sentinel, the release
// headings of CHANGELOG.md, and the `<qvl-version-changelog>` block that the Stop hook hands
// to the agent.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/atomic_write.h"

namespace yav::hooks {

/// A plain version as three numbers, compared major first.
struct SemverTuple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const SemverTuple&) const = default;
};

/// Exactly three non-empty runs of ASCII digits joined by ".".
bool is_plain_semver(std::string_view text);
/// The numbers of a plain version; none when it is not one or a part exceeds 32 bits.
std::optional<SemverTuple> parse_semver_tuple(std::string_view text);

/// `<home>/last-seen-version.json`.
std::filesystem::path sentinel_path();
/// The sentinel's version; none when the file is missing, unreadable, not JSON, or has no
/// "version" string holding a plain version.
std::optional<std::string> read_sentinel();
/// Writes {"version":"<version>"} by atomic replacement: a failed write leaves the previous
/// sentinel as it was.
tl::expected<void, base::IoError> write_sentinel(std::string_view version);

/// A release heading "## [X.Y.Z] - YYYY-MM-DD".
struct ChangelogHeading {
  SemverTuple version;
  std::string date;
};
/// The heading of one line (a leading byte order mark and trailing white space allowed).
std::optional<ChangelogHeading> parse_h2(std::string_view line);

/// One release of the changelog: its heading and the lines up to the next heading.
struct ChangelogEntry {
  SemverTuple version;
  std::string date;
  std::string body;
};
/// The releases of a changelog text, in file order.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
/// The entries with low < version <= high, in ascending version order.
std::vector<ChangelogEntry> sections_between(const std::vector<ChangelogEntry>& entries,
                                             SemverTuple low, SemverTuple high);

/// The version the changelog is offered for: `program_version`, or in a build made for tests
/// (never a release build) a non-empty QVL_OVERRIDE_PKG_VERSION.
std::string current_version(std::string_view program_version);

/// The `<qvl-version-changelog>` block. Pure: every value is used as given.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::uint64_t step_count,
                               bool changelog_resolved);

/// The block to present at this stop, or none. Presents it only when the sentinel names an
/// older version than the current one, and only after the sentinel has been advanced to the
/// current version (so a failed write never holds every stop). A missing sentinel is a
/// first install: the current version is recorded and nothing is presented. A newer
/// sentinel (a downgrade) is left alone. Concurrent stops present it once between them.
std::optional<std::string> version_prompt(std::string_view program_version);

/// `version-remind <OLD>`: rolls the sentinel back to OLD; 0, or 1 with a message on
/// standard error.
int run_version_remind(std::string_view old_version);

}  // namespace yav::hooks
