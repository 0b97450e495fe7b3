#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace yav::platform {

namespace {

std::error_code last_errno() {
  return {errno, std::generic_category()};
}

}  // namespace

tl::expected<bool, std::error_code> close_folder_to_others(const std::filesystem::path& dir) {
  struct stat seen {};
  if (::fstatat(AT_FDCWD, dir.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return tl::unexpected(last_errno());
  }
  if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid() || (seen.st_mode & 077) == 0) {
    return false;
  }
  // Changed through a descriptor of the folder itself, so a link put in its place meanwhile
  // is never followed to change something else.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return tl::unexpected(last_errno());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return tl::unexpected(last_errno());
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return false;
  if (::fchmod(fd.get(), 0700) != 0) return tl::unexpected(last_errno());
  return true;
}

}  // namespace yav::platform
