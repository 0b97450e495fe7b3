// Replacing a file so that readers see the old or the new content, never a mixture.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "platform/safe_file.h"

namespace yav::base {

/// An I/O failure on one path.
struct IoError {
  std::filesystem::path path;
  std::error_code code;
  /// "<path>: <reason>"
  std::string message() const;
};

/// Writes `contents` byte for byte to a temporary file of this writer's own beside
/// `target` (`<name>.<pid>.<random>.tmp`) and renames it over `target`. Concurrent writers
/// never share a temporary file, and the temporary file is removed on every failure.
/// Temporary files left by writers that died are swept on the next write. The target's
/// directory must exist. A target without a file name (or a name that is not valid UTF-8)
/// takes "epoch" in its place, as its older callers expect.
tl::expected<void, IoError> atomic_write_string(const std::filesystem::path& target,
                                                std::string_view contents);

/// `atomic_write_string` that also survives a crash of the machine: the new content reaches
/// the disk before the rename, and the rename before the call returns.
tl::expected<void, IoError> durable_write_string(const std::filesystem::path& target,
                                                 std::string_view contents);

/// The most bytes a record of the program may hold when it is read back: far above any
/// real record, small enough that a planted file cannot exhaust memory.
inline constexpr std::size_t kRecordSizeLimit = 16u << 20;

/// Reads a whole record: only a regular file of at most `kRecordSizeLimit` bytes, and never
/// waits (a named pipe or device is refused with an error). With `links` Refuse, a symbolic
/// link in place of the file is refused too. The error carries the path; a missing file
/// keeps its not-found code.
tl::expected<std::string, IoError> read_file(
    const std::filesystem::path& path, yav::platform::Links links = yav::platform::Links::Follow);

}  // namespace yav::base
