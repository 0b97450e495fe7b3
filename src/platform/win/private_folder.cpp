#include "platform/private_folder.h"

namespace yav::platform {

tl::expected<bool, std::error_code> close_folder_to_others(const std::filesystem::path&) {
  // A folder under the user's profile inherits the profile's access list, which only the
  // user (and administrators) may read; yav changes no access list.
  return false;
}

}  // namespace yav::platform
