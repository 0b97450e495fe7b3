/*
 * Reports whether a set of files changed by comparing their platform::file_identities with a
 * stored snapshot. take returns a snapshot only when all identities are settled.
 */
#include "transport/file_watch.h"

#include <utility>

namespace yav::transport {

FileWatch::FileWatch(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}

bool FileWatch::changed() const {
  return !settled_ || *settled_ != platform::file_identities(files_);
}

FileWatch::Snapshot FileWatch::take() const {
  auto now = platform::file_identities(files_);
  if (!platform::all_settled(now)) return std::nullopt;
  return now;
}

FileWatch spool_file_watch(const std::filesystem::path& perch) {
  // The -wal file is watched too, since a write can change it alone.
  return FileWatch({perch / "spool.db", perch / "spool.db-wal"});
}

FileWatch registry_file_watch(const std::filesystem::path& yavery) {
  return FileWatch({yavery / ".registry", yavery / ".registry-wal"});
}

}  // namespace yav::transport
