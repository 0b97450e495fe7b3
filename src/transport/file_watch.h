// Whether a few files changed since they were last looked at, from their identities alone,
// so that a loop with nothing to do stats files instead of opening databases.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/fs_quiet.h"

namespace yav::transport {

/// The identities (existence, inode, size, modification time) of a fixed list of files as
/// they were at the last `settle`. Any write of the files (an append, a replacement, a
/// removal) changes one of them. A record taken while a file was younger than the file
/// system's time stamps can tell apart is not trusted: a write in the same tick with the
/// same size would look like no change (git's "racily clean" case).
class FileWatch {
 public:
  explicit FileWatch(std::vector<std::filesystem::path> files);

  /// The files as they stand now; none when they are too young to be trusted.
  using Snapshot = std::optional<std::vector<platform::FileIdentity>>;
  Snapshot take() const;

  /// True when a look is due: nothing was recorded yet, or a file differs from the record.
  bool changed() const;

  /// Records `before`, taken before a look that then saw everything stored up to its end:
  /// a write during the look differs from it, so the next `changed` sees it.
  void settle(Snapshot before) { settled_ = std::move(before); }

  /// Forgets the record, so that the next `changed` is true.
  void reset() { settled_.reset(); }

 private:
  std::vector<std::filesystem::path> files_;
  std::optional<std::vector<platform::FileIdentity>> settled_;
};

/// A perch's spool database and its write-ahead log.
FileWatch spool_file_watch(const std::filesystem::path& perch);
/// The registry database and its write-ahead log, under the `yavery` folder.
FileWatch registry_file_watch(const std::filesystem::path& yavery);

}  // namespace yav::transport
