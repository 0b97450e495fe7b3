// The first-turn-failed marker of a Psyche perch: what reason it keeps and how it is read.
#include "home/psyche_failure.h"

#include <gtest/gtest.h>

#include "base/support/scratch.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::spit;

TEST(PsycheFailure, TheReasonIsOneTrimmedLineOfBoundedLength) {
  const std::string long_line = std::string(kFailureReasonLimit - 1, 'x') + "é and more";
  struct Case {
    std::string reason, kept;
  };
  for (const auto& c : std::vector<Case>{
           {"  \n\n  cannot run as root  \nsecond line\n", "cannot run as root"},
           {"", "unknown"},
           {" \n\t\n", "unknown"},
           {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
           // Never cut inside a character.
           {long_line, std::string(kFailureReasonLimit - 1, 'x')},
       }) {
    EXPECT_EQ(failure_reason_line(c.reason), c.kept) << c.reason;
  }
}

TEST(PsycheFailure, WrittenReadAndCleared) {
  yav::testing::ScratchDir dir;
  EXPECT_EQ(read_first_turn_failure(dir.path()), std::nullopt);
  ASSERT_TRUE(write_first_turn_failure(dir.path(), "why\nnot this"));
  EXPECT_EQ(read_first_turn_failure(dir.path()), "why");
  clear_first_turn_failure(dir.path());
  EXPECT_EQ(read_first_turn_failure(dir.path()), std::nullopt);
  clear_first_turn_failure(dir.path());  // nothing to remove: no harm
  // A link in its place is no marker.
  spit(dir / "target", "planted");
  fs::create_symlink(dir / "target", dir / std::string(kFirstTurnFailedFile));
  EXPECT_EQ(read_first_turn_failure(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace yav::home
