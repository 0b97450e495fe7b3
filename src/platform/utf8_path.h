// Paths from UTF-8 text and back. Everything inside the program is UTF-8; a path holds the
// system's own form (bytes on Linux, UTF-16 on Windows), so text turns into a path and a
// path into text only through these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace yav::platform {

/// The path named by UTF-8 `text`.
std::filesystem::path path_from_utf8(std::string_view text);

/// The UTF-8 text of `path` (on Linux its bytes as they are).
std::string utf8_of(const std::filesystem::path& path);

}  // namespace yav::platform
