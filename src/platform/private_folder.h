// Closing a folder of ours that others may read; telling a folder of another account, and one
// that another account may change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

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

}  // namespace yav::platform
