// The per-repository file of live agent ids, `.claude/LIVE_AGENT_IDS.json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/atomic_write.h"

namespace yav::base {

/// One agent of the file.
struct AgentEntry {
  std::string id;
  std::string last_active;  ///< UTC "%Y-%m-%dT%H:%M:%SZ"
  bool operator==(const AgentEntry&) const = default;
};

/// The file in memory. `version` tells what was read (1 for a file without a usable
/// "version"); the file is always written as version 2.
struct LiveAgentIds {
  std::uint32_t version = 2;
  std::vector<AgentEntry> ids;
  std::string last_used;
};

/// Why an agent's entry is bumped; `Start` and `Revive` also make it `last_used`.
enum class BumpKind { Start, Revive, ReAttach, Commune, EchoCommune };

/// A file whose folder (the project's `.claude`) is a symbolic link is not the project's:
/// it reads as missing, and is neither written nor bumped.
///
/// Reads the file; never fails. Missing, unreadable or non-UTF-8: the empty value.
/// Malformed JSON: the empty value and one "[agent_ids] malformed JSON at …" line on
/// standard error. Versions 1 and 2 are read; entries without a time get the file's
/// modification time.
LiveAgentIds read_from(const std::filesystem::path& path);

/// Writes `value` as a version-2 file (two-space indentation, no final line break),
/// creating missing parent directories, through atomic replacement.
tl::expected<void, IoError> write_to(const std::filesystem::path& path, const LiveAgentIds& value);

/// How long `bump` waits for another process's bump of the same file.
inline constexpr std::chrono::seconds kBumpLockWait{10};

/// Records activity of `id`: refreshes its `last_active` or appends it; `Start` and
/// `Revive` set `last_used`. Bumps of one file by several processes are serialised so
/// none is lost; a holder that does not let go within `lock_wait` (stopped, wedged) is
/// not waited for further, so a bump never hangs. A file that exists but cannot be read, is
/// not UTF-8 or not JSON is left as it is, with one line on standard error, and so is one
/// in a linked folder; other failures are silent.
void bump(const std::filesystem::path& path, std::string_view id, BumpKind kind,
          std::chrono::milliseconds lock_wait = kBumpLockWait);

/// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();

}  // namespace yav::base
