// Opening files that someone else may have planted: bounded reads of regular files that
// never block, and opens that never pass through a symbolic link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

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

/// `read_regular_file` of `name` in the directory `dir`, refusing a symbolic link.
tl::expected<std::string, std::error_code> read_regular_file_at(int dir, const char* name,
                                                                std::size_t limit);

/// Opens a directory for work relative to it (`openat`, `unlinkat`); invalid when `path`
/// is not a directory or is a symbolic link.
UniqueFd open_directory_no_follow(const std::filesystem::path& path);

/// Creates `name` in `dir` (an empty regular file) when it is missing, leaving its content
/// alone; a symbolic link of that name is replaced by the file, never followed. True when
/// a regular file of that name exists afterwards.
bool touch_no_follow(int dir, const char* name);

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
