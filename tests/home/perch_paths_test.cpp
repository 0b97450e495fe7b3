/*
 * Checks where a perch id's directory lands under the registry that QVL_HOME points to. Flat ids
 * sit directly in the registry and ignore the hint. Ids ending in -psyche or -wN go in a parent's
 * nested folder. That parent comes from an explicit hint, or is inferred by dropping the suffix.
 * The four resolvers share one refusal rule, returning an empty result whenever the id or the hint
 * could leave the registry.
 */
#include "home/perch_paths.h"

#include <gtest/gtest.h>

#include "base/support/scratch.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;

class PerchPathsTest : public ::testing::Test {
 protected:
  // Each test gets its own home in scratch space, so the registry the resolvers compute is the one
  // yavery() names.
  void SetUp() override { env_.set("QVL_HOME", (scratch_ / "home").string()); }
  // The expected registry is rebuilt here from the scratch path rather than asked of the code
  // under test, so a wrong root shows up as a mismatch.
  fs::path yavery() const { return scratch_ / "home" / "yavery"; }
  yav::testing::ScratchDir scratch_;
  yav::testing::EnvGuard env_;
};

TEST_F(PerchPathsTest, FlatAndNestedRoots) {
  const auto infer = ParentHint::infer();
  const auto alpha = ParentHint::explicit_parent("alpha");
  const auto beta = ParentHint::explicit_parent("beta");
  struct Case {
    std::string id;
    ParentHint hint;
    fs::path want;
  };
  // Inference strips only the last suffix and uses the rest as a flat parent. "alpha-psyche-w1"
  // gives parent "alpha-psyche", so the result is yavery/alpha-psyche/nested/alpha-psyche-w1, even
  // though "alpha-psyche" on its own would resolve to a nested path.
  const Case cases[] = {
      {"alpha", infer, yavery() / "alpha"},
      {"alpha", beta, yavery() / "alpha"},
      {"alpha-spine", infer, yavery() / "alpha-spine"},
      {"alpha-touch", beta, yavery() / "alpha-touch"},
      {"alpha-psyche", infer, yavery() / "alpha" / "nested" / "alpha-psyche"},
      {"alpha-psyche", alpha, yavery() / "alpha" / "nested" / "alpha-psyche"},
      {"alpha-psyche", beta, yavery() / "beta" / "nested" / "alpha-psyche"},
      {"alpha-w42", infer, yavery() / "alpha" / "nested" / "alpha-w42"},
      {"alpha-w42", alpha, yavery() / "alpha" / "nested" / "alpha-w42"},
      {"alpha-psyche-w1", infer, yavery() / "alpha-psyche" / "nested" / "alpha-psyche-w1"},
  };
  for (const auto& c : cases) {
    auto got = resolve_perch_root(c.id, c.hint);
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(*got, c.want) << c.id;
  }
  // The file and inbox helpers append info.json, inbox or ready to the same root that
  // resolve_perch_root gives.
  EXPECT_EQ(resolve_info_file("alpha", infer).value(), yavery() / "alpha" / "info.json");
  EXPECT_EQ(resolve_inbox_dir("alpha-w7", alpha).value(),
            yavery() / "alpha" / "nested" / "alpha-w7" / "inbox");
  EXPECT_EQ(resolve_ready_file("alpha-psyche", alpha).value(),
            yavery() / "alpha" / "nested" / "alpha-psyche" / "ready");
  // Only the registry directory itself came into being.
  EXPECT_TRUE(fs::is_empty(yavery()));
}

TEST_F(PerchPathsTest, RefusesIdsAndParentsThatWouldLeaveTheRegistry) {
  struct Case {
    std::string id;
    ParentHint hint;
  };
  // Refused ids include path steps, separators and an embedded NUL. Also refused are suffixed ids
  // whose base is unsafe, and explicit parents that are "..", empty or hold a backslash.
  const Case cases[] = {
      {"..", ParentHint::infer()},
      {"../x", ParentHint::infer()},
      {"a/b", ParentHint::infer()},
      {std::string("a\0b", 3), ParentHint::infer()},
      {"..-psyche", ParentHint::infer()},
      {"a/..-w1", ParentHint::infer()},
      {"alpha-psyche", ParentHint::explicit_parent("../../etc")},
      {"alpha-w1", ParentHint::explicit_parent("..")},
      {"alpha-w1", ParentHint::explicit_parent("")},
      {"alpha-psyche", ParentHint::explicit_parent("a\\b")},
  };
  // All four resolvers must refuse each case, since each goes through the same root resolution.
  for (const auto& c : cases) {
    EXPECT_FALSE(resolve_perch_root(c.id, c.hint)) << c.id;
    EXPECT_FALSE(resolve_info_file(c.id, c.hint)) << c.id;
    EXPECT_FALSE(resolve_ready_file(c.id, c.hint)) << c.id;
    EXPECT_FALSE(resolve_inbox_dir(c.id, c.hint)) << c.id;
  }
  // A flat id ignores the hint, so an unsafe hint does not matter there.
  EXPECT_TRUE(resolve_perch_root("alpha", ParentHint::explicit_parent("..")));
}

}  // namespace
}  // namespace yav::home
