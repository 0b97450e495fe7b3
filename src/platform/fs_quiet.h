// File-system queries that treat an error as "no": for callers that must never fail on a
// directory they cannot read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <tl/expected.hpp>

namespace yav::platform {

/// True when `path` is a directory; false also when it cannot be examined.
inline bool is_directory_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

/// True when `path` is a directory and not a symbolic link to one (nor, on Windows, a
/// junction); false also when it cannot be examined.
bool is_real_directory_quietly(const std::filesystem::path& path);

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

/// What a directory entry itself is.
enum class EntryKind { Missing, Regular, Directory, Link, Other };

/// What `path` itself is: a symbolic link (on Windows also a junction) is not followed.
/// An error only when it cannot be examined for another reason than its absence.
tl::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path);

/// True when `path` (a link followed) is a regular file this user may start as a program
/// (on Linux it has an execute permission for us; Windows has no such permission).
bool is_executable_quietly(const std::filesystem::path& path);

/// What the file system says of a file, enough to notice that it changed: a file replaced
/// by rename has a new identity (device and inode, or volume and file index), one rewritten
/// in place a new size or time.
struct FileIdentity {
  bool exists = false;
  bool regular = false;
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of `path` now (a link is followed); `exists` is false when it cannot be
/// examined.
FileIdentity file_identity(const std::filesystem::path& path);

}  // namespace yav::platform
