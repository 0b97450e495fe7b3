// Closing a folder of ours that others may read.
#pragma once

#include <filesystem>
#include <system_error>
#include <tl/expected.hpp>

namespace yav::platform {

/// When `dir` itself (a symbolic link is not followed) is a folder this user owns that
/// others may enter or read, makes it readable by its owner only (mode 0700); what it holds
/// is left alone. True when its mode was changed. Where folders carry no such mode
/// (Windows, whose access lists yav leaves to the system) nothing changes. An error only
/// when `dir` cannot be examined or changed; a missing `dir` is no error.
tl::expected<bool, std::error_code> close_folder_to_others(const std::filesystem::path& dir);

}  // namespace yav::platform
