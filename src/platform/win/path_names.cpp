/*
 * Scans the components of a path's relative part and, for the first name ending in a blank or a
 * dot, returns a message naming it; otherwise it returns nothing.
 */
#include "platform/path_names.h"

#include <fmt/format.h>

#include "platform/win/win32.h"

namespace yav::platform {

std::optional<std::string> name_not_kept(const std::filesystem::path& path) {
  for (const auto& part : path.relative_path()) {
    const std::wstring& name = part.native();
    // Skipping empty names keeps back() off an empty string, and "." and ".." are skipped because
    // their dots are not part of any name.
    if (name.empty() || name == L"." || name == L"..") continue;
    const wchar_t last = name.back();
    if (last != L' ' && last != L'.') continue;
    return fmt::format(
        "the name \"{}\" ends with a {}, which Windows drops from the names it "
        "creates, so the folder made would be another; remove it",
        win::narrow(name), last == L' ' ? "blank" : "dot");
  }
  return std::nullopt;
}

}  // namespace yav::platform
