// Opening, reading, writing and examining files through owned descriptors. Every file is
// opened in binary (a `\n` stays `\n`) and is never inherited by the children we start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "platform/fd.h"
#include "platform/safe_file.h"

namespace yav::platform {

/// What an open does. Name the fields: `open_file(p, {.write = true, .create = true})`.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;     ///< every write goes to the end (implies write)
  bool create = false;     ///< create the file when missing
  bool exclusive = false;  ///< with create: fail (file_exists) when anything has the name
  bool truncate = false;   ///< empty an existing file
  /// The last component may not be a symbolic link (or junction): such an open fails with
  /// `FileRefusal::SymbolicLink`, whatever the link points to.
  bool no_follow = false;
  /// A named pipe or device is not waited on at the open (it is refused by the caller's
  /// look at `status_of` afterwards).
  bool non_blocking = false;
  /// Permission bits of a created file where the system has them. Windows has none: a mode
  /// without any write bit makes the file read-only there.
  unsigned mode = 0644;
};

/// Opens `path` as `options` say.
tl::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path,
                                                  const OpenOptions& options);

/// Reads what is there, up to `size` bytes: 0 at the end of the file or of a pipe.
tl::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size);

/// Reads up to `size` bytes from `offset` without moving through the file by other reads.
tl::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, char* buffer,
                                                   std::size_t size);

/// Writes all of `data`, byte for byte.
tl::expected<void, std::error_code> write_exactly(int fd, std::string_view data);

/// Flushes what was written to `fd` to the disk.
tl::expected<void, std::error_code> sync_file(int fd);

/// Cuts (or extends) the file to `size` bytes.
tl::expected<void, std::error_code> truncate_file(int fd, std::uint64_t size);

/// Sets the permission bits of an open file, whatever the umask; nothing on Windows.
void set_file_mode(int fd, unsigned mode);

/// Closes `fd`, reporting what the close reports (a write the disk refused late, say).
tl::expected<void, std::error_code> close_file(UniqueFd fd);

/// What kind of thing a name or descriptor is.
enum class FileKind { Regular, Directory, Link, Other };

/// What the system says of a file: enough to tell its kind, its size, when it last changed
/// and whether it is still the same file (a file replaced by rename is another file).
struct FileStatus {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  /// The permission bits (07777) where the system has them; on Windows 0644, or 0444 for a
  /// read-only file.
  unsigned permissions = 0644;
};

/// The status of an open file.
tl::expected<FileStatus, std::error_code> status_of(int fd);

/// The status of `path`; with `Links::Refuse` a symbolic link is reported as `Link` rather
/// than followed.
tl::expected<FileStatus, std::error_code> status_of(const std::filesystem::path& path,
                                                    Links links);

/// True when `fd` is a terminal (a console on Windows).
bool is_terminal(int fd);

/// Points standard output and standard error at nothing, so a process that carries on after
/// its caller stopped listening never writes into a closed pipe.
void discard_standard_output();

}  // namespace yav::platform
