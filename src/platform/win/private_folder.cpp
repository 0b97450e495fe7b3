#include "platform/private_folder.h"

namespace yav::platform {

tl::expected<bool, std::error_code> close_folder_to_others(const std::filesystem::path&) {
  // A folder under the user's profile inherits the profile's access list, which only the
  // user (and administrators) may read; yav changes no access list.
  return false;
}

tl::expected<std::optional<std::string>, std::error_code> other_owner_of(
    const std::filesystem::path&) {
  // Who may use a folder is its access list's to say, not its owner's: a folder an elevated
  // administrator made is owned by the Administrators group, and the home lies in the user's
  // own profile by default.
  return std::nullopt;
}

tl::expected<std::optional<std::string>, std::error_code> others_may_change(
    const std::filesystem::path&) {
  // The folder's access list decides, as for `other_owner_of`; yav leaves it to the system.
  return std::nullopt;
}

std::vector<ReplaceableLink> links_others_may_replace(const std::filesystem::path&) {
  // A link here is a reparse point (a symbolic link or a junction). Replacing it takes the
  // right to delete it or to delete its folder's entries, which their access lists grant, as
  // they grant the right to change a folder: yav leaves them to the system.
  return {};
}

}  // namespace yav::platform
