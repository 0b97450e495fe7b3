// What the file system here makes of a name yav would give an entry of a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::platform {

/// Why a folder cannot hold an entry of its own under a name.
struct NameClash {
  enum class Kind {
    OtherCase,  ///< the file system ignores case, and the folder holds the name spelt otherwise
    Device,     ///< the system keeps the name for a device (Windows: CON, NUL, COM1, …)
  };
  Kind kind;
  std::string existing;  ///< for `OtherCase`: the name as the folder holds it
};

/// None when the folder `dir` holds an entry called exactly `name`, or could make one.
/// Otherwise why not: on a file system that ignores case (as Windows' do, asked of the file
/// system itself) an entry spelt otherwise, which `name` would open; on Windows a device
/// name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case, alone or before a dot)
/// that `dir` does not hold. On POSIX always none, and nothing is asked of the disk: the file
/// systems yav meets there keep case apart and know no device names.
std::optional<NameClash> name_clash(const std::filesystem::path& dir, std::string_view name);

}  // namespace yav::platform
