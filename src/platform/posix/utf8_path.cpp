#include "platform/utf8_path.h"

namespace yav::platform {

// A Linux path is bytes, taken as they are.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string utf8_of(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace yav::platform
