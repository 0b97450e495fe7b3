// Closing a folder of ours that others may read; telling a folder of another account, one
// that another account may change, and a link on a path that another account may replace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace yav::platform {

/// When `dir` itself (a symbolic link is not followed) is a folder this user owns that
/// others may enter or read, makes it readable by its owner only (mode 0700); what it holds
/// is left alone. True when its mode was changed. Where folders carry no such mode
/// (Windows, whose access lists yav leaves to the system) nothing changes. An error only
/// when `dir` cannot be examined or changed; a missing `dir` is no error.
tl::expected<bool, std::error_code> close_folder_to_others(const std::filesystem::path& dir);

/// When `dir` (a symbolic link followed) is owned by another account than this process's,
/// that account as "<name> (uid <number>)", or "uid <number>" when it has no name. None when
/// this user owns it or it is missing. Windows has no such question here: who may use a
/// folder there is its access list's to say (which yav leaves to the system), and a folder an
/// elevated administrator made belongs to the Administrators group, not to the user; none
/// there. An error only when `dir` cannot be examined.
tl::expected<std::optional<std::string>, std::error_code> other_owner_of(
    const std::filesystem::path& dir);

/// When an account other than this user and root may add, rename or remove entries of folder
/// `dir` (a symbolic link followed), the folder's owner and who that is, as one text:
/// "owned by <owner>" (another account than this user and root owns it), or "writable by
/// every account without the sticky bit, owned by <owner>", or "writable by group <group>
/// without the sticky bit, owned by <owner>" (a group with an account besides this user and
/// root, or one whose accounts cannot be told), accounts and groups named as
/// `other_owner_of` names them. None when no other account may, or `dir` is missing. Windows
/// has no such answer here (a folder's access list decides, which yav leaves to the system):
/// none there. An error only when `dir` cannot be examined.
tl::expected<std::optional<std::string>, std::error_code> others_may_change(
    const std::filesystem::path& dir);

/// A link on a path that an account other than this user and root may replace.
struct ReplaceableLink {
  std::filesystem::path link;  ///< where it lies, the links before it resolved
  std::string why;
};

/// The links met while `path` is resolved as the system resolves it (each link looked at
/// itself, not followed, then its target taken in its place) that an account other than
/// this user and root may replace, each with why as one text: "a link owned by <owner> in a
/// folder <what `others_may_change` says of the folder>", or "a link owned by <owner> in a
/// folder with the sticky bit that its owner may write" (the sticky bit keeps an entry to
/// its owner, here another account). A link that only this user or root may replace is not
/// named: the system's own links (`/var/run`, a merged `/lib`) are root's in root's folders.
/// The walk ends at a part that is missing or cannot be examined, and after 40 links.
/// Windows has no such answer here: a link there is a reparse point, and who may replace it
/// is for its access list and its folder's to say (a right to delete it, or to delete the
/// folder's entries), which yav leaves to the system, as for `others_may_change`; none there.
std::vector<ReplaceableLink> links_others_may_replace(const std::filesystem::path& path);

}  // namespace yav::platform
