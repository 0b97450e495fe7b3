#include "platform/private_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/fd.h"

namespace yav::platform {

namespace {

std::error_code last_errno() {
  return {errno, std::generic_category()};
}

// The name of account `uid` as the password file gives it. Not getpwuid: a static executable
// cannot load the name services it would ask. An account known only to those has no name here.
std::optional<std::string> account_name(uid_t uid) {
  std::ifstream passwd("/etc/passwd");
  const std::string wanted = std::to_string(uid);
  for (std::string line; std::getline(passwd, line);) {
    // name:password:uid:...
    const auto first = line.find(':');
    if (first == std::string::npos || first == 0) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const auto third = line.find(':', second + 1);
    if (third == std::string::npos) continue;
    if (line.compare(second + 1, third - second - 1, wanted) == 0 &&
        third - second - 1 == wanted.size()) {
      return line.substr(0, first);
    }
  }
  return std::nullopt;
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

tl::expected<std::optional<std::string>, std::error_code> other_owner_of(
    const std::filesystem::path& dir) {
  struct stat seen {};
  if (::stat(dir.c_str(), &seen) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return tl::unexpected(last_errno());
  }
  if (seen.st_uid == ::geteuid()) return std::nullopt;
  if (auto name = account_name(seen.st_uid)) return fmt::format("{} (uid {})", *name, seen.st_uid);
  return fmt::format("uid {}", seen.st_uid);
}

}  // namespace yav::platform
