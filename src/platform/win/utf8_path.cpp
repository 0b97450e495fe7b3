/*
 * Turns UTF-8 text into native UTF-16 paths and back through `widen` and `narrow`.
 */
#include "platform/utf8_path.h"

#include "platform/win/win32.h"

namespace yav::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win::widen(text));
}

std::string utf8_of(const std::filesystem::path& path) {
  return win::narrow(path.native());
}

}  // namespace yav::platform
