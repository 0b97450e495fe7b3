/*
 * Checks the change stamp at yavery/.perches-changed. bump_perches_stamp writes a fresh nonce, and
 * read_perches_stamp returns it, or nothing when the file is absent or its text does not parse.
 * Writers of a perch record or its ready entry must bump only after their own write succeeds.
 */
#include "home/perches_stamp.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "home/layout.h"
#include "support/perch_tree.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::perch_record;
using yav::testing::slurp;
using yav::testing::spit;

class PerchesStamp : public yav::testing::HomeTest {};

TEST_F(PerchesStamp, EveryBumpGivesANewNonceAndAFileWithoutOneGivesNone) {
  // Before any bump the file does not exist, so there is no nonce.
  EXPECT_FALSE(read_perches_stamp());
  // insert() reports false on a repeat, so twenty bumps must yield twenty distinct nonces.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(bump_perches_stamp());
    auto nonce = read_perches_stamp();
    ASSERT_TRUE(nonce);
    EXPECT_TRUE(seen.insert(*nonce).second);
  }
  EXPECT_EQ(perches_stamp_file(), yavery() / ".perches-changed");
  // Each of these texts must read as no stamp.
  for (const char* text :
       {"", "12345\n", "zzzzzzzzzzzzzzzz\n", "0123456789abcdef0\n", "-123456789abcdef\n"}) {
    SCOPED_TRACE(text);
    spit(perches_stamp_file(), text);
    EXPECT_FALSE(read_perches_stamp());
  }
}

// Each writer of what a lookup reads leaves its file as asked and then a new nonce; one that
// could not write leaves the nonce as it was.
TEST_F(PerchesStamp, RecordAndReadyWritersBumpAfterTheirWrite) {
  const fs::path perch = yavery() / "alpha";
  fs::create_directories(perch);
  struct Case {
    const char* what;
    std::function<tl::expected<void, base::IoError>()> write;
    fs::path file;
    std::string text;
  };
  const Case cases[] = {
      {"a record",
       [&] { return write_perch_record(info_file_at(perch), perch_record("alpha", "1")); },
       info_file_at(perch), perch_record("alpha", "1")},
      {"a ready entry", [&] { return mark_perch_ready(perch); }, ready_file_at(perch), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Bumping first makes `before` a real nonce, so the inequality below proves the writer bumped
    // again.
    ASSERT_TRUE(bump_perches_stamp());
    const auto before = read_perches_stamp();
    ASSERT_TRUE(c.write());
    EXPECT_EQ(slurp(c.file), c.text);
    EXPECT_NE(read_perches_stamp(), before);
  }
  const auto before = read_perches_stamp();
  // Writes under a missing perch directory fail, and the unchanged nonce shows no bump happened
  // without a write.
  EXPECT_FALSE(write_perch_record(yavery() / "missing" / "info.json", "{}"));
  EXPECT_FALSE(mark_perch_ready(yavery() / "missing"));
  EXPECT_EQ(read_perches_stamp(), before);
}

}  // namespace
}  // namespace yav::home
