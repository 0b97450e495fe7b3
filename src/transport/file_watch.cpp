#include "transport/file_watch.h"

#include <utility>

namespace yav::transport {
namespace {

// Older than this, a file's time stamp is surely behind every later write's.
constexpr std::chrono::seconds kTrustedAge{2};

}  // namespace

FileWatch::FileWatch(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}

std::vector<platform::FileIdentity> FileWatch::identities() const {
  std::vector<platform::FileIdentity> all;
  all.reserve(files_.size());
  for (const auto& file : files_) all.push_back(platform::file_identity(file));
  return all;
}

bool FileWatch::changed() const {
  return !settled_ || *settled_ != identities();
}

FileWatch::Snapshot FileWatch::take() const {
  auto now = identities();
  // File times are real time, whatever clock a test has set.
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  const std::int64_t trusted_age =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kTrustedAge).count();
  for (const auto& id : now) {
    if (id.exists && wall - id.mtime_ns < trusted_age) return std::nullopt;
  }
  return now;
}

FileWatch spool_file_watch(const std::filesystem::path& perch) {
  return FileWatch({perch / "spool.db", perch / "spool.db-wal"});
}

FileWatch registry_file_watch(const std::filesystem::path& yavery) {
  return FileWatch({yavery / ".registry", yavery / ".registry-wal"});
}

}  // namespace yav::transport
