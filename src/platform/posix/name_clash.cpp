/*
 * Here no path name is reported as clashing; every query answers none.
 */
#include "platform/name_clash.h"

namespace yav::platform {

std::optional<NameClash> name_clash(const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}

}  // namespace yav::platform
