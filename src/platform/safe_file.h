// Opening files that someone else may have planted: bounded reads of regular files that
// never block, and opens that never pass through a symbolic link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

#include "platform/fd.h"

namespace yav::platform {

/// Why a file was refused by the reads below (the open and read errors keep their errno).
enum class FileRefusal {
  NotRegular = 1,  // a directory, named pipe, socket or device
  TooLarge,        // more bytes than the caller allows
  SymbolicLink,    // the last component is a link and links are refused
};
const std::error_category& file_refusal_category();
std::error_code make_error_code(FileRefusal refusal);

/// Whether the last path component may be a symbolic link.
enum class Links { Follow, Refuse };

/// Reads a whole regular file of at most `limit` bytes. The open never blocks (a named
/// pipe or a device is refused, not waited on); a missing file keeps ENOENT.
tl::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                             std::size_t limit, Links links);

/// A directory held open for work relative to it (reads, creations, removals and renames
/// of the entries in it), so that a link planted in its place later is never passed through.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  explicit DirectoryHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }
  /// The descriptor behind it, for the platform layer's own calls.
  int descriptor() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

/// Opens a directory for work relative to it; invalid when `path` is not a directory or is
/// a symbolic link (or, on Windows, a junction).
DirectoryHandle open_directory_no_follow(const std::filesystem::path& path);

/// Opens the directory `name` in `dir`, with the same refusals.
DirectoryHandle open_directory_no_follow_at(const DirectoryHandle& dir, const char* name);

/// `read_regular_file` of `name` in the directory `dir`, refusing a symbolic link.
tl::expected<std::string, std::error_code> read_regular_file_at(const DirectoryHandle& dir,
                                                                const char* name,
                                                                std::size_t limit);

/// Creates `name` in `dir` (an empty regular file) when it is missing, leaving its content
/// alone; a symbolic link of that name is replaced by the file, never followed. True when
/// a regular file of that name exists afterwards.
bool touch_no_follow(const DirectoryHandle& dir, const char* name);

/// Creates the new file `name` in `dir` for writing, readable by its owner only (mode 0600);
/// anything of that name already there, a link included, is an error that compares equal to
/// std::errc::file_exists.
tl::expected<UniqueFd, std::error_code> create_new_file_at(const DirectoryHandle& dir,
                                                           const char* name);

/// Removes the file (or link, never what it points to) `name` in `dir`. An empty error on
/// success; std::errc::no_such_file_or_directory when there was none.
std::error_code remove_file_at(const DirectoryHandle& dir, const char* name);

/// Renames `from` to `to` within `dir` unless `to` exists already (then an error that
/// compares equal to std::errc::file_exists, and nothing changes).
std::error_code rename_no_replace_at(const DirectoryHandle& dir, const char* from, const char* to);

/// True when `path` itself is a symbolic link (false when it cannot be examined).
bool is_symlink_quietly(const std::filesystem::path& path);

/// Opens a regular file for reading, of any size, without waiting: a named pipe or device
/// is refused (FileRefusal::NotRegular), not waited on or read for ever.
tl::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                          Links links);

/// Creates `path` afresh for writing with `mode`, never through a symbolic link: whatever
/// already has that name (a leftover temporary file, a planted link) is removed first,
/// itself and not what it points to.
tl::expected<UniqueFd, std::error_code> create_fresh_file(const std::filesystem::path& path,
                                                          unsigned mode);

/// Creates the directory `path` (its parent must exist) readable by its owner only (mode
/// 0700). True when it was made here; false when something of that name exists already,
/// which is left as it is.
tl::expected<bool, std::error_code> create_private_directory(const std::filesystem::path& path);

/// Creates the empty regular file `path` readable by its owner only (mode 0600), never
/// through a link. True when it was made here; false when something of that name exists
/// already, which is left as it is.
tl::expected<bool, std::error_code> create_private_file(const std::filesystem::path& path);

}  // namespace yav::platform

template <>
struct std::is_error_code_enum<yav::platform::FileRefusal> : std::true_type {};
