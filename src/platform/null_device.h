// A path that reads as empty to every program it is handed to.
#pragma once

#include <optional>
#include <string>

namespace yav::platform {

/// "/dev/null" where the system has one path that every program reads as an empty file
/// and a folder holding nothing; none on Windows, where a program may take "/dev/null" for
/// a folder on the current drive (which another account could create) and "NUL" is a
/// device name, so the caller names an empty file or folder of its own.
std::optional<std::string> null_device_path();

}  // namespace yav::platform
