// Paths made from UTF-8 text and back. Inside the program every text is UTF-8; a path holds
// the system's own form (bytes on Linux, UTF-16 on Windows), converted only here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace yav::platform {

/// The path that UTF-8 `text` names. On Windows a byte that is not UTF-8 becomes U+FFFD, and
/// a surrogate in its three-byte form (WTF-8, as the command line carries an unpaired one)
/// becomes that UTF-16 unit. Never throws.
std::filesystem::path path_from_utf8(std::string_view text);

/// The UTF-8 text of `path`, byte for byte what `path_from_utf8` turns back into it: an
/// unpaired surrogate of a Windows name is kept in its three-byte form. Never throws, where
/// `path::string()` throws on such a name. Every path becomes text here.
std::string utf8_of(const std::filesystem::path& path);

}  // namespace yav::platform
