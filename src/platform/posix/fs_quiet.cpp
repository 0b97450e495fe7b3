/*
 * Answers questions about a path without raising errors: the predicates return false when stat
 * fails, file_identity returns an empty identity, and only entry_kind reports failures other than
 * a missing path.
 */
#include "platform/fs_quiet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace yav::platform {

bool is_real_directory_quietly(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory is not counted.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

tl::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is a kind, not an error; other failures use the generic category.
    if (errno == ENOENT) return EntryKind::Missing;
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

bool is_executable_quietly(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, and access checks execute permission with the process's real ids.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true,
          S_ISREG(st.st_mode),
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace yav::platform
