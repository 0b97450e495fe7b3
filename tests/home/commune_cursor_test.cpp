/*
 * Tests that write_last_commune_epoch stores its number as bare decimal text in the perch
 * directory, and writes nothing when the perch is missing or the id is not a plain name.
 */
#include "home/commune_cursor.h"

#include <gtest/gtest.h>

#include "base/support/scratch.h"
#include "home/layout.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;

class CommuneCursorTest : public ::testing::Test {
 protected:
  // Each test points QVL_HOME at its own scratch folder.
  void SetUp() override { env_.set("QVL_HOME", (scratch_ / "home").string()); }
  yav::testing::ScratchDir scratch_;
  yav::testing::EnvGuard env_;
};

TEST_F(CommuneCursorTest, StoresBareDecimalSeconds) {
  fs::create_directories(perch_dir("alpha").value());
  const auto path = last_commune_epoch_path("alpha").value();
  write_last_commune_epoch("alpha", 1713600000);
  EXPECT_EQ(yav::testing::slurp(path), "1713600000");
  write_last_commune_epoch("alpha", -42);
  EXPECT_EQ(yav::testing::slurp(path), "-42");
  // After two writes the perch holds exactly one entry, so no second or leftover file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(perch_dir("alpha").value()), {}), 1);
}

TEST_F(CommuneCursorTest, WithoutPerchOrWithBadIdNothingIsWritten) {
  write_last_commune_epoch("ghost", 1);
  EXPECT_FALSE(fs::exists(perch_dir("ghost").value()));
  write_last_commune_epoch("../escape", 1);
  EXPECT_FALSE(fs::exists(scratch_ / "home" / "escape"));
  // Neither refused write created anything under the home tree.
  EXPECT_TRUE(fs::is_empty(yavery_dir()));
}

}  // namespace
}  // namespace yav::home
