#include "platform/private_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/posix/folder_rights.h"

namespace yav::platform {

namespace {

std::error_code last_errno() {
  return {errno, std::generic_category()};
}

// The fields of one line of the password or group file.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

template <typename Number>
std::optional<Number> number_of(std::string_view text) {
  Number n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The accounts the password file lists (name:password:uid:gid:...). Not getpwent: a static
// executable cannot load the name services it would ask. An account known only to those is
// not here.
std::vector<Account> listed_accounts() {
  std::vector<Account> accounts;
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    const auto f = fields_of(line);
    if (f.size() < 4 || f[0].empty()) continue;
    const auto uid = number_of<uid_t>(f[2]);
    const auto gid = number_of<gid_t>(f[3]);
    if (uid && gid) accounts.push_back({std::string(f[0]), *uid, *gid});
  }
  return accounts;
}

// Account `uid` as "<name> (uid <number>)", or "uid <number>" when the password file does not
// name it.
std::string account_text(uid_t uid) {
  for (const Account& a : listed_accounts()) {
    if (a.uid == uid) return fmt::format("{} (uid {})", a.name, uid);
  }
  return fmt::format("uid {}", uid);
}

struct Group {
  std::string name;
  std::vector<std::string> members;
};

// Group `gid` as the group file lists it (name:password:gid:member,member); none when it does
// not.
std::optional<Group> listed_group(gid_t gid) {
  std::ifstream file("/etc/group");
  for (std::string line; std::getline(file, line);) {
    const auto f = fields_of(line);
    if (f.size() < 4 || f[0].empty() || number_of<gid_t>(f[2]) != gid) continue;
    Group group{std::string(f[0]), {}};
    for (std::string_view rest = f[3]; !rest.empty();) {
      const auto comma = rest.find(',');
      if (comma != 0) group.members.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return group;
  }
  return std::nullopt;
}

// Whether an account other than this user and root is in group `gid`: one whose own group it
// is, or a member the group file lists. Who is in a group the file does not list, or a member
// the password file does not know, cannot be told: that counts as another account.
bool group_holds_others(gid_t gid, const std::optional<Group>& group, uid_t me) {
  if (!group) return true;
  const auto accounts = listed_accounts();
  const auto other = [&](const Account& a) { return a.uid != me && a.uid != 0; };
  for (const Account& a : accounts) {
    if (a.gid == gid && other(a)) return true;
  }
  for (const std::string& member : group->members) {
    const auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const Account& a) { return a.name == member; });
    if (found == accounts.end() || other(*found)) return true;
  }
  return false;
}

// Whether account `who` may add, rename or remove entries of the folder `folder` describes:
// its owner (who may change its mode), or an account its mode lets write and search it. A
// group whose members, or an account whose groups, cannot be told counts as letting it.
bool account_may_write(uid_t who, const struct stat& folder) {
  if (folder.st_uid == who) return true;
  const auto may = [&](mode_t write, mode_t search) {
    return (folder.st_mode & (write | search)) == (write | search);
  };
  if (may(S_IWOTH, S_IXOTH)) return true;
  if (!may(S_IWGRP, S_IXGRP)) return false;
  const auto group = listed_group(folder.st_gid);
  if (!group) return true;
  const auto accounts = listed_accounts();
  const auto account = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const Account& a) { return a.uid == who; });
  if (account == accounts.end() || account->gid == folder.st_gid) return true;
  return std::find(group->members.begin(), group->members.end(), account->name) !=
         group->members.end();
}

// What stat says of `dir` (a link followed); none when it is missing.
tl::expected<std::optional<struct stat>, std::error_code> stat_of(
    const std::filesystem::path& dir) {
  struct stat seen {};
  if (::stat(dir.c_str(), &seen) == 0) return seen;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return tl::unexpected(last_errno());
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
  const auto found = stat_of(dir);
  if (!found) return tl::unexpected(found.error());
  if (!*found || (*found)->st_uid == ::geteuid()) return std::nullopt;
  return account_text((*found)->st_uid);
}

tl::expected<std::optional<std::string>, std::error_code> others_may_change(
    const std::filesystem::path& dir) {
  const auto found = stat_of(dir);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return std::nullopt;
  return others_may_change_folder(**found, ::geteuid());
}

std::optional<std::string> others_may_change_folder(const struct stat& seen, uid_t me) {
  // The owner may always change the folder's mode, and so its entries.
  if (seen.st_uid != me && seen.st_uid != 0) {
    return fmt::format("owned by {}", account_text(seen.st_uid));
  }
  // With the sticky bit only an entry's owner (and the folder's) may rename or remove it.
  if ((seen.st_mode & S_ISVTX) != 0) return std::nullopt;
  // Changing entries takes both writing and searching the folder.
  const auto may = [&](mode_t write, mode_t search) {
    return (seen.st_mode & (write | search)) == (write | search);
  };
  if (may(S_IWOTH, S_IXOTH)) {
    return fmt::format("writable by every account without the sticky bit, owned by {}",
                       account_text(seen.st_uid));
  }
  if (may(S_IWGRP, S_IXGRP)) {
    const auto group = listed_group(seen.st_gid);
    if (group_holds_others(seen.st_gid, group, me)) {
      return fmt::format("writable by group {} without the sticky bit, owned by {}",
                         group ? fmt::format("{} (gid {})", group->name, seen.st_gid)
                               : fmt::format("gid {}", seen.st_gid),
                         account_text(seen.st_uid));
    }
  }
  return std::nullopt;
}

std::optional<std::string> others_may_replace_link_in(uid_t link_owner, const struct stat& folder,
                                                      uid_t me) {
  // Whoever may change the folder's entries may put another link in its place.
  if (auto why = others_may_change_folder(folder, me)) {
    return fmt::format("a link owned by {} in a folder {}", account_text(link_owner), *why);
  }
  // The sticky bit keeps an entry to its owner, and this one's owner is another account.
  if ((folder.st_mode & S_ISVTX) != 0 && link_owner != me && link_owner != 0 &&
      account_may_write(link_owner, folder)) {
    return fmt::format(
        "a link owned by {} in a folder with the sticky bit that its owner may write",
        account_text(link_owner));
  }
  return std::nullopt;
}

std::vector<ReplaceableLink> links_others_may_replace(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // As the system resolves a path: part by part from the root, a link's target put in its
  // place, ".." taken from the folder reached so far (which holds no link).
  constexpr int kMostLinks = 40;
  std::error_code ec;
  const fs::path start = fs::absolute(path, ec);
  if (ec) return {};
  const fs::path relative = start.relative_path();
  std::deque<fs::path> rest(relative.begin(), relative.end());
  fs::path at = start.root_path();
  const uid_t me = ::geteuid();
  std::vector<ReplaceableLink> found;
  std::set<fs::path> looked_at;
  for (int links = 0; !rest.empty();) {
    const fs::path name = rest.front();
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    struct stat entry {};
    if (::lstat(next.c_str(), &entry) != 0) break;
    if (!S_ISLNK(entry.st_mode)) {
      at = next;
      continue;
    }
    struct stat folder {};
    if (looked_at.insert(next).second && ::stat(at.c_str(), &folder) == 0) {
      if (auto why = others_may_replace_link_in(entry.st_uid, folder, me)) {
        found.push_back({next, std::move(*why)});
      }
    }
    const fs::path target = fs::read_symlink(next, ec);
    if (ec || ++links > kMostLinks) break;
    if (target.is_absolute()) at = target.root_path();
    const fs::path target_parts = target.relative_path();
    rest.insert(rest.begin(), target_parts.begin(), target_parts.end());
  }
  return found;
}

}  // namespace yav::platform
