#include "platform/utf8_path.h"

#include "platform/win/win32.h"

namespace yav::platform {

// UTF-16 at the call: a name that is not valid Unicode (an unpaired surrogate) round-trips
// through its three-byte form, as `narrow` and `widen` keep it.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win::widen(text));
}

std::string utf8_of(const std::filesystem::path& path) {
  return win::narrow(path.native());
}

}  // namespace yav::platform
