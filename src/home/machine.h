// Facts about this machine and a working directory that several subsystems record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace yav::home {

/// The machine name: COMPUTERNAME verbatim when set, valid UTF-8 and not empty; else the
/// trimmed output of the `hostname` command when it succeeds with a non-empty text; else
/// "unknown". Never empty, never fails, prints nothing.
std::string hostname();

/// The branch HEAD names in `dir` (`git symbolic-ref --short -q HEAD`, trimmed); the empty
/// text on a detached HEAD, outside a repository, for a missing directory or without git.
std::string head_branch_or_empty(const std::filesystem::path& dir);

/// True when `text` is non-empty and holds only ASCII letters, digits, '-' and '_'.
bool validate_id_chars(std::string_view text);

}  // namespace yav::home
