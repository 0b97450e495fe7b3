// Replacing a file so that readers see the old or the new content, never a mixture.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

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

/// Reads a whole file; the error carries the path.
tl::expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace yav::base
