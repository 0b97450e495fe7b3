// File-system queries that treat an error as "no": for callers that must never fail on a
// directory they cannot read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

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

/// True when an entry of that name exists, a link that leads nowhere included; false also
/// when it cannot be examined.
inline bool entry_exists_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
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

/// `file_identity` of each of `paths`, in order.
std::vector<FileIdentity> file_identities(const std::vector<std::filesystem::path>& paths);

/// True when a later change of the file is sure to show in its identity: it is missing, or
/// its time is at least 2 s behind `now`, more than the coarsest time stamps of the file
/// systems we meet. A younger file could be written again within the same tick and keep its
/// time (git's "racily clean" case). File times are real time: `now` is the real clock
/// unless a caller has a reason to let a test's clock decide.
bool is_settled(const FileIdentity& id,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// `is_settled` of every one of `ids`, by the real clock.
bool all_settled(const std::vector<FileIdentity>& ids);

}  // namespace yav::platform
