// What only a POSIX system can plant or leave behind: named pipes, devices, zombies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "home/layout.h"
#include "home/perch_enum.h"
#include "platform/process.h"
#include "support/perch_listing.h"
#include "support/zombie.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::make_perch;
using yav::testing::perch_record;
using yav::testing::spit;

class PosixPerchTree : public yav::testing::PerchTree {};

using Listing = std::vector<std::pair<std::string, std::string>>;

// Planted records must neither hang nor crash a listing, and a linked folder is no perch.
TEST_F(PosixPerchTree, SkipsRecordsThatAreNotRegularFilesAndLinkedPerches) {
  make_perch(yavery() / "good", perch_record("good", "1"));
  make_perch(yavery() / "pipe", "");
  ASSERT_EQ(::mkfifo((yavery() / "pipe" / "info.json").c_str(), 0644), 0);
  make_perch(yavery() / "zero", "");
  fs::create_symlink("/dev/zero", yavery() / "zero" / "info.json");
  make_perch(yavery() / "linked-record", "");
  spit(work() / "record.json", perch_record("linked-record", "1"));
  fs::create_symlink(work() / "record.json", yavery() / "linked-record" / "info.json");
  make_perch(work() / "elsewhere", perch_record("elsewhere", "1"));
  make_perch(work() / "elsewhere" / "nested" / "elsewhere-w1", perch_record("elsewhere-w1", "1"));
  fs::create_directory_symlink(work() / "elsewhere", yavery() / "elsewhere");
  make_perch(yavery() / "deep", "");
  spit(yavery() / "deep" / "info.json", std::string(100'000, '[') + std::string(100'000, ']'));

  EXPECT_EQ(listed(), (Listing{{"good", "good"}}));
}

// A child that has ended but is not reaped yet holds its pid without being alive.
TEST_F(PosixPerchTree, AZombiePidIsNotOnline) {
  yav::testing::Zombie zombie;
  const auto dir = yavery() / "alpha";
  make_perch(dir, perch_record("alpha", std::to_string(zombie.pid())), /*ready=*/true);
  EXPECT_FALSE(is_perch_online_at(dir));
  EXPECT_FALSE(is_perch_online("alpha"));
}

}  // namespace
}  // namespace yav::home
