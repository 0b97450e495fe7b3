/*
 * Creates a freshly named folder under parent, giving its path or the errno of the failure.
 */
#include <stdlib.h>

#include <cerrno>
#include <string>

#include "platform/backend.h"

namespace yav::platform {

tl::expected<std::filesystem::path, std::error_code> backend::make_unique_directory(
    const std::filesystem::path& parent, std::string_view prefix) {
  // With parent /tmp and prefix yav-, the pattern is /tmp/yav-XXXXXX; mkdtemp rewrites its X's in
  // place.
  std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::filesystem::path(pattern);
}

}  // namespace yav::platform
