#include "platform/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>

namespace yav::platform {

tl::expected<std::filesystem::path, std::error_code> make_temp_directory(std::string_view prefix) {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return tl::unexpected(ec);
  std::string pattern = (temp / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::filesystem::path(pattern);
}

}  // namespace yav::platform
