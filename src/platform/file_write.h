// Writing a new file whole, and replacing one file by another in one step.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace yav::platform {

/// Creates `path`, which must not exist yet (anything of that name, a link included, is an
/// error that compares equal to std::errc::file_exists), and writes all of `contents` to it
/// byte for byte. On a failed write the file is left for the caller to remove.
tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                   std::string_view contents,
                                                   bool durable = false);

/// Flushes a directory's entries (a rename in it) to the disk. Where the system keeps a
/// rename durable by itself, this does nothing.
tl::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

/// Renames `from` to `to`, replacing whatever file `to` named in the same step, so that a
/// reader of `to` sees the old file or the new one, never neither. Where another process
/// holds either file open without letting it be moved (Windows), the error compares equal
/// to std::errc::device_or_resource_busy.
tl::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

}  // namespace yav::platform
