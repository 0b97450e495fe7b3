// Whole-file reads of the small UTF-8 records kept under the home directory.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "base/atomic_write.h"

namespace yav::home {

/// Reads a whole record (`base::read_file`: a bounded regular file, never waited on) that
/// must be valid UTF-8. A missing file keeps its not-found code; text that is not UTF-8 is
/// std::errc::illegal_byte_sequence.
tl::expected<std::string, yav::base::IoError> read_utf8_file(
    const std::filesystem::path& path, yav::platform::Links links = yav::platform::Links::Follow);

}  // namespace yav::home
