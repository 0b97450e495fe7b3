#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix/folder_rights.h"
#include "platform/private_folder.h"
#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using testing::TempDir;

constexpr unsigned kOtherAccount = 65534;

// "<name> (uid N)" or "uid N", N the account's number.
std::string account_pattern(unsigned uid) {
  return fmt::format("([^ ]+ \\(uid {0}\\)|uid {0})", uid);
}

// Only an account other than this user and root that may add, rename or remove the folder's
// entries counts: the owner of the folder, or anyone its mode lets write and search it
// without the sticky bit.
TEST(PrivateFolder, AFolderAnotherAccountMayChangeIsNamedWithItsOwner) {
  TempDir dir;
  const fs::path folder = dir / "parent";
  fs::create_directory(folder);
  const std::string mine = account_pattern(::geteuid());
  struct Case {
    mode_t mode;
    std::string why;  // a pattern; empty: none
  };
  const Case cases[] = {
      {0700, ""},
      {0755, ""},
      {01777, ""},  // the sticky bit: only an entry's owner may move it
      {0776, ""},   // written but never searched by the others
      {0777, "writable by every account without the sticky bit, owned by " + mine},
      {0703, "writable by every account without the sticky bit, owned by " + mine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.mode));
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const auto why = others_may_change(folder);
    ASSERT_TRUE(why.has_value()) << why.error().message();
    if (c.why.empty()) {
      EXPECT_EQ(*why, std::nullopt);
    } else {
      ASSERT_TRUE(why->has_value());
      EXPECT_THAT(**why, MatchesRegex(c.why));
    }
  }
  EXPECT_EQ(others_may_change(dir / "missing"), std::nullopt);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  if (::chown(folder.c_str(), kOtherAccount, kOtherAccount) != 0) {
    GTEST_SKIP() << "user " << kOtherAccount << " cannot own a folder here (a user namespace?)";
  }
  auto why = others_may_change(folder);
  ASSERT_TRUE(why && *why);
  EXPECT_THAT(**why, MatchesRegex("owned by " + account_pattern(kOtherAccount)));
  // Root's folder that the group of another account may write.
  ASSERT_EQ(::chown(folder.c_str(), 0, kOtherAccount), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  why = others_may_change(folder);
  ASSERT_TRUE(why && *why);
  EXPECT_THAT(**why, MatchesRegex(fmt::format("writable by group ([^ ]+ \\(gid {0}\\)|gid {0}) "
                                              "without the sticky bit, owned by {1}",
                                              kOtherAccount, account_pattern(0))));
}

// A link can be put elsewhere by whoever may change its folder's entries, and, in a folder
// with the sticky bit, by its own owner when it may write the folder. Only an account other
// than this user and root counts. The user here is a made-up one, so the table means the
// same whoever runs it.
TEST(PrivateFolder, ALinkAnotherAccountMayReplaceIsNamedWithItsOwner) {
  constexpr uid_t kMe = 4242;
  constexpr uid_t kRoot = 0;
  const std::string me = account_pattern(kMe);
  const std::string other = account_pattern(kOtherAccount);
  const std::string root = account_pattern(0);
  struct Case {
    const char* what;
    uid_t link_owner;
    uid_t folder_owner;
    gid_t folder_group;
    mode_t folder_mode;
    std::string why;  // a pattern; empty: none
  };
  const Case cases[] = {
      {"ours, in our closed folder", kMe, kMe, kMe, 0755, ""},
      {"root's, in our closed folder", kRoot, kMe, kMe, 0755, ""},
      {"another's, in our closed folder", kOtherAccount, kMe, kMe, 0755, ""},
      {"a system link", kRoot, kRoot, kRoot, 0755, ""},
      {"ours, in a sticky folder", kMe, kRoot, kRoot, 01777, ""},
      {"root's, in a sticky folder", kRoot, kRoot, kRoot, 01777, ""},
      {"another's, in a sticky folder", kOtherAccount, kRoot, kRoot, 01777,
       "a link owned by " + other + " in a folder with the sticky bit that its owner may write"},
      {"another's, in our sticky folder", kOtherAccount, kMe, kMe, 01777,
       "a link owned by " + other + " in a folder with the sticky bit that its owner may write"},
      {"another's, in a sticky folder it may not write", kOtherAccount, kRoot, kRoot, 01755, ""},
      {"another's, in a sticky folder its own group may write", kOtherAccount, kRoot, kOtherAccount,
       01770,
       "a link owned by " + other + " in a folder with the sticky bit that its owner may write"},
      {"ours, in a folder every account may write", kMe, kMe, kMe, 0777,
       "a link owned by " + me +
           " in a folder writable by every account without the sticky bit, owned by " + me},
      {"root's, in a folder every account may write", kRoot, kRoot, kRoot, 0777,
       "a link owned by " + root +
           " in a folder writable by every account without the sticky bit, owned by " + root},
      {"another's, in a folder every account may write", kOtherAccount, kMe, kMe, 0777,
       "a link owned by " + other +
           " in a folder writable by every account without the sticky bit, owned by " + me},
      {"ours, in another's folder", kMe, kOtherAccount, kOtherAccount, 0755,
       "a link owned by " + me + " in a folder owned by " + other},
      {"another's, in its own sticky folder", kOtherAccount, kOtherAccount, kOtherAccount, 01777,
       "a link owned by " + other + " in a folder owned by " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat folder {};
    folder.st_mode = S_IFDIR | c.folder_mode;
    folder.st_uid = c.folder_owner;
    folder.st_gid = c.folder_group;
    const auto why = others_may_replace_link_in(c.link_owner, folder, kMe);
    if (c.why.empty()) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_THAT(*why, MatchesRegex(c.why));
    }
  }
}

// The path is followed as the system follows it: each link on the way is looked at itself,
// then its target, and the links that target holds, in its place.
TEST(PrivateFolder, TheLinksOnAPathAreLookedAtAsTheSystemFollowsThem) {
  TempDir dir;
  const fs::path open = dir / "open";      // every account may write it
  const fs::path sticky = dir / "sticky";  // so may they, but the sticky bit keeps each entry
  const fs::path home = dir / "home";
  for (const fs::path& folder : {open, sticky, home}) fs::create_directory(folder);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  // sticky/a -> ../open/b -> home (relative links, one through "..").
  fs::create_directory_symlink("../open/b", sticky / "a");
  fs::create_directory_symlink(home, open / "b");
  fs::create_directory_symlink("home", dir / "c");

  const auto found = links_others_may_replace(sticky / "a" / "qvl");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].link, open / "b");
  EXPECT_THAT(found[0].why,
              MatchesRegex("a link owned by " + account_pattern(::geteuid()) +
                           " in a folder writable by every account without the sticky bit, "
                           "owned by " +
                           account_pattern(::geteuid())));
  // Our link in a closed folder, and a path without links, name nothing; nor does a missing
  // part, which ends the walk.
  EXPECT_TRUE(links_others_may_replace(dir / "c" / "qvl").empty());
  EXPECT_TRUE(links_others_may_replace(home).empty());
  EXPECT_TRUE(links_others_may_replace(dir / "missing" / "b").empty());
  // A loop of links ends.
  fs::create_directory_symlink("loop", open / "loop");
  EXPECT_EQ(links_others_may_replace(open / "loop" / "qvl").size(), 1u);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  if (::lchown((sticky / "a").c_str(), kOtherAccount, kOtherAccount) != 0) {
    GTEST_SKIP() << "user " << kOtherAccount << " cannot own a link here (a user namespace?)";
  }
  const auto theirs = links_others_may_replace(sticky / "a" / "qvl");
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(theirs[0].link, sticky / "a");
  EXPECT_THAT(theirs[0].why,
              MatchesRegex("a link owned by " + account_pattern(kOtherAccount) +
                           " in a folder with the sticky bit that its owner may write"));
  EXPECT_EQ(theirs[1].link, open / "b");
}

}  // namespace
}  // namespace yav::platform
