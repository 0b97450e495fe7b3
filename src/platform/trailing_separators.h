// A folder named with trailing separators ("a/b/") is the folder without them ("a/b"); a
// root keeps its separator, since "/" and "Q:\" without it name something else ("Q:" is the
// current folder of drive Q).
#pragma once

#include <filesystem>

namespace yav::platform {

/// `path` without its trailing separators; a root ("/", "Q:\", "\\?\Q:\") is returned whole.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

}  // namespace yav::platform
