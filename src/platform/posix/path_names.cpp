/*
 * Here every name is kept as given, so no path is ever reported.
 */
#include "platform/path_names.h"

namespace yav::platform {

std::optional<std::string> name_not_kept(const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace yav::platform
