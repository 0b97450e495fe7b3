/*
 * Tests the drift-suppression markers. suppress_drift_result writes an empty marker file for each
 * (id, project) pair under the home's suppressions folder, and is_suppressed reports whether that
 * marker exists. suppression_marker_path and suppression_marker_name give where the marker lives.
 * The cases cover repeated writes, which names are accepted or refused, that distinct pairs never
 * share a marker name, and the error reported when the folder cannot be made.
 */
#include "live/drift_suppression.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/perch_id.h"
#include "live/support/live_fixture.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;

class DriftSuppression : public testing::LiveTest {};

TEST_F(DriftSuppression, WritesAnEmptyMarkerPerPair) {
  EXPECT_FALSE(fs::exists(home() / "suppressions"));
  EXPECT_FALSE(is_suppressed("a", "p"));
  ASSERT_TRUE(suppress_drift_result("a", "p"));
  // A second call for the same pair must also succeed, so writing a marker that already exists is
  // not an error.
  ASSERT_TRUE(suppress_drift_result("a", "p"));
  const fs::path marker = home() / "suppressions" / "a__p.marker";
  EXPECT_EQ(suppression_marker_path("a", "p"), marker);
  // The marker carries no content; only its presence is checked.
  EXPECT_EQ(fs::file_size(marker), 0u);
  EXPECT_TRUE(is_suppressed("a", "p"));
  EXPECT_FALSE(is_suppressed("a", "q"));
  EXPECT_FALSE(is_suppressed("b", "p"));
}

TEST_F(DriftSuppression, AnyProjectThatIsOnePathComponent) {
  // Dots, a space, a leading dot, a double dot inside a name and a non-ASCII letter are all
  // accepted, as long as the project stays one path component.
  for (const char* project : {"my.app", "a b", ".hidden", "x..y", "caf\u00e9"}) {
    EXPECT_TRUE(suppress_drift_result("a", project)) << project;
    EXPECT_TRUE(is_suppressed("a", project)) << project;
  }
  // The marker name joins id and project with a double underscore, so "a" and "my.app" give
  // a__my.app.marker.
  EXPECT_TRUE(fs::exists(home() / "suppressions" / "a__my.app.marker"));
}

TEST_F(DriftSuppression, RefusedNamesWriteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "p"},       {"a", ""},
      {"../etc", "p"}, {"a", "foo/bar"},
      {"a", "."},      {"a", ".."},
      {"a", "x\\y"},   {"a", std::string("x\0y", 3)},
      {"a b", "p"},    {std::string(65, 'a'), "p"},
  };
  for (const auto& [id, project] : cases) {
    auto result = suppress_drift_result(id, project);
    ASSERT_FALSE(result) << id << " / " << project;
    // The error names the id when the id fails base::validate_id, otherwise the project. For
    // example, {"a b", "p"} expects INVALID_ID:a b, while {"a", "."} expects INVALID_ID:.
    const bool id_ok = static_cast<bool>(base::validate_id(id));
    EXPECT_EQ(result.error(), "INVALID_ID:" + (id_ok ? project : id));
  }
  // The folder is created here only so is_empty can run; it must be empty, which shows that no
  // refused pair left a marker behind.
  fs::create_directories(home() / "suppressions");
  EXPECT_TRUE(fs::is_empty(home() / "suppressions"));
}

TEST_F(DriftSuppression, DifferentPairsNeverShareAMarker) {
  // A plain "id__project" join would merge several of these pairs: "x_" with "y" and "x" with
  // "__y" would both give x___y. The percent-encoded underscores make the same point another way.
  const std::pair<const char*, const char*> pairs[] = {{"x_", "y"},   {"x", "_y"},  {"x", "__y"},
                                                       {"x__", "y"},  {"x_", "_y"}, {"x", "%5Fy"},
                                                       {"x%5F", "y"}, {"x", "y"},   {"x-", "y"}};
  std::set<std::string> names;
  for (const auto& [id, project] : pairs) names.insert(suppression_marker_name(id, project));
  // Nine distinct names for nine pairs shows that no two pairs map to the same marker.
  EXPECT_EQ(names.size(), std::size(pairs));
  ASSERT_TRUE(suppress_drift_result("x_", "y"));
  EXPECT_FALSE(is_suppressed("x", "_y"));
}

TEST_F(DriftSuppression, AFileInPlaceOfTheFolderIsReported) {
  // A regular file where the suppressions folder belongs makes folder creation fail, and the error
  // carries the prefix checked below.
  store::testing::write_file(home() / "suppressions", "not a folder");
  auto result = suppress_drift_result("a", "p");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to create suppression dir: ")) << result.error();
}

}  // namespace
}  // namespace yav::live
