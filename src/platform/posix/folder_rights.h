// Who besides this user and root may change a folder's entries, told from what the system
// says of the folder (and of a link in it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace yav::platform {

/// `others_may_change`'s answer for the folder `folder` describes, to user `me`.
std::optional<std::string> others_may_change_folder(const struct stat& folder, uid_t me);

/// `links_others_may_replace`'s answer for one link owned by `link_owner` in the folder
/// `folder` describes, to user `me`.
std::optional<std::string> others_may_replace_link_in(uid_t link_owner, const struct stat& folder,
                                                      uid_t me);

}  // namespace yav::platform
