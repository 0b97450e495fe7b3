// File-system queries that treat an error as "no": for callers that must never fail on a
// directory they cannot read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace yav::platform {

/// True when `path` is a directory; false also when it cannot be examined.
inline bool is_directory_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

/// True when `path` is a directory and not a symbolic link to one; false also when it
/// cannot be examined.
inline bool is_real_directory_quietly(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// True when `path` exists; false also when it cannot be examined.
inline bool exists_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

/// Calls `visit(path)` for each entry of `dir` in the order the file system gives; stops
/// quietly at the first entry that cannot be read.
template <typename Visit>
void for_each_entry(const std::filesystem::path& dir, Visit visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    visit(it->path());
  }
}

/// What stat says of a file, enough to notice that it changed: a file replaced by rename
/// has a new inode, one rewritten in place a new size or time.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of `path` now; `exists` is false when stat fails.
inline FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace yav::platform
