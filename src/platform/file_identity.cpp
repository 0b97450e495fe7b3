/*
 * Collects file identities for a list of paths and judges whether each is old enough for any later
 * change to show.
 */
#include <algorithm>

#include "platform/fs_quiet.h"

namespace yav::platform {

std::vector<FileIdentity> file_identities(const std::vector<std::filesystem::path>& paths) {
  std::vector<FileIdentity> all;
  all.reserve(paths.size());
  for (const auto& path : paths) all.push_back(file_identity(path));
  return all;
}

bool is_settled(const FileIdentity& id, std::chrono::system_clock::time_point now) {
  constexpr std::chrono::nanoseconds kTrustedAge = std::chrono::seconds(2);
  // The clock as nanoseconds since the epoch, so mtime_ns subtracts from it directly.
  const std::int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return !id.exists || wall - id.mtime_ns >= kTrustedAge.count();
}

bool all_settled(const std::vector<FileIdentity>& ids) {
  // One clock reading judges every identity alike.
  const auto now = std::chrono::system_clock::now();
  return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return is_settled(id, now); });
}

}  // namespace yav::platform
