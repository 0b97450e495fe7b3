// Names that the system would not keep as they are written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace yav::platform {

/// Why the system would not make a folder or file of `path` under the name written, none
/// when it would. Windows drops a blank or a dot at the end of the name it creates, so a
/// path through such a folder later names one that does not exist; POSIX keeps every name.
std::optional<std::string> name_not_kept(const std::filesystem::path& path);

}  // namespace yav::platform
