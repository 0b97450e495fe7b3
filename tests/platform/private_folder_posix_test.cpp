#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace yav::platform
