/*
 * Checks the project_history array kept inside a perch's info.json. append_history_entry adds or
 * refreshes one named entry in place. normalize_legacy_strings_to_objects turns old bare-string
 * entries into objects. append_project_history locks and rewrites the record only when something
 * changed, and never on failure. The has-history queries match names against both entry forms.
 */
#include "home/project_history.h"

#include <gtest/gtest.h>

#include <set>

#include "base/perch_record.h"
#include "home/layout.h"
#include "support/perch_history.h"
#include "support/perch_tree.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::base::Json;
using yav::testing::slurp;
using yav::testing::spit;

// Fixed timestamps let each expected array be written out as exact JSON text.
const std::string T0 = "2026-05-20T00:00:00Z";
const std::string T1 = "2026-05-20T01:00:00Z";
const std::string T2 = "2026-05-20T02:00:00Z";

TEST(HistoryEntry, AddsOrRefreshesInPlaceKeepingKeyOrder) {
  struct Case {
    const char* what;
    const char* before;
    const char* name;
    std::optional<std::string_view> branch;
    std::string now;
    const char* after;
  };
  // A refresh keeps first_seen, moves last_seen and replaces branch only when one is given. Keys
  // an entry lacks are appended after its own, last_seen before branch, and first_seen is not
  // added. Only the first object whose name is a matching string changes.
  const Case cases[] = {
      {"new with branch", "[]", "alpha", "main", T0,
       R"([{"name":"alpha","branch":"main","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])"},
      {"new without branch", "[]", "host1", std::nullopt, T0,
       R"([{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])"},
      {"refresh with a new branch",
       R"([{"name":"alpha","branch":"main","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])",
       "alpha", "dev", T1,
       R"([{"name":"alpha","branch":"dev","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])"},
      {"refresh without branch adds none",
       R"([{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])",
       "host1", std::nullopt, T2,
       R"([{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T02:00:00Z"}])"},
      {"missing keys are appended, last_seen first", R"([{"name":"alpha"}])", "alpha", "main", T1,
       R"([{"name":"alpha","last_seen":"2026-05-20T01:00:00Z","branch":"main"}])"},
      {"bare strings are not matched", R"(["alpha"])", "alpha", std::nullopt, T0,
       R"(["alpha",{"name":"alpha","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])"},
      {"only the first match changes, odd elements stay",
       R"([1,null,{"name":5},{"name":"a","x":1},{"name":"a"}])", "a", std::nullopt, T0,
       R"([1,null,{"name":5},{"name":"a","x":1,"last_seen":"2026-05-20T00:00:00Z"},{"name":"a"}])"},
  };
  for (const auto& c : cases) {
    Json history = Json::parse(c.before);
    // Every case changes the array, so each call reports true.
    EXPECT_TRUE(append_history_entry(history, c.name, c.branch, c.now)) << c.what;
    EXPECT_EQ(history.dump(), c.after) << c.what;
  }
}

TEST(HistoryEntry, NormalisesLegacyStringsOnce) {
  struct Case {
    const char* before;
    const char* after;
  };
  // A bare string becomes an object with an empty branch and the fallback time. Repeated strings
  // collapse to one, and a string is dropped when an object of its name exists. Objects and other
  // elements stay as they are, duplicates included.
  const Case cases[] = {
      {R"(["alpha",{"name":"beta","branch":"main","first_seen":"T0","last_seen":"T0"}])",
       R"([{"name":"alpha","branch":"","first_seen":"fallback-ts","last_seen":"fallback-ts"},{"name":"beta","branch":"main","first_seen":"T0","last_seen":"T0"}])"},
      {R"(["alpha","alpha"])",
       R"([{"name":"alpha","branch":"","first_seen":"fallback-ts","last_seen":"fallback-ts"}])"},
      {R"(["alpha",{"name":"alpha"}])", R"([{"name":"alpha"}])"},
      {R"([{"name":"a"},{"name":"a"},7])", R"([{"name":"a"},{"name":"a"},7])"},
  };
  for (const auto& c : cases) {
    Json history = Json::parse(c.before);
    normalize_legacy_strings_to_objects(history, "fallback-ts");
    EXPECT_EQ(history.dump(), c.after) << c.before;
    Json again = history;
    // A different fallback changes nothing on the second pass, because no bare strings are left to
    // use it.
    normalize_legacy_strings_to_objects(again, "different-fallback-ts");
    EXPECT_EQ(again, history) << "idempotent";
  }
}

class PerchHistory : public yav::testing::PerchHistoryFixture {};
const std::string& kRecord = yav::testing::kHistoryRecord;

TEST_F(PerchHistory, AppendsKeepingEveryOtherKeyAndRewritesOnlyOnChange) {
  make_record(kRecord);
  ASSERT_TRUE(append_project_history("alpha", {"alpha"}, "main"));
  std::string text = *slurp(record());
  // The stored record minus its closing brace, then project_history as a new last key: every
  // existing key keeps its text and place.
  std::string prefix = kRecord.substr(0, kRecord.size() - 1) + R"(,"project_history":[)";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with("]}")) << text;
  Json entry = history()[0];
  EXPECT_EQ(entry["name"], "alpha");
  EXPECT_EQ(entry["branch"], "main");
  std::string first_seen = entry["first_seen"];
  // Twenty characters is the length of a second-precision UTC stamp in the form of T0.
  EXPECT_EQ(first_seen.size(), 20u);
  EXPECT_TRUE(yav::base::read_info_json(text).has_value()) << "still a typed record";
  // The rewrite goes through a temporary file, and none may be left in the perch directory.
  for (const auto& e : fs::directory_iterator(record().parent_path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }

  // Unchanged within the same second: no rewrite, same bytes. (Retried across a second
  // boundary, which can only happen between the two calls.)
  bool rewritten = true;
  // A call rewrites only when last_seen changes, which needs a second boundary between the read
  // and the call. Three tries make a false return certain unless time keeps crossing boundaries.
  for (int attempt = 0; attempt < 3 && rewritten; ++attempt) {
    text = *slurp(record());
    rewritten = append_project_history("alpha", {"alpha"}, "main");
  }
  EXPECT_FALSE(rewritten);
  EXPECT_EQ(slurp(record()), text);

  // A branch change alone forces a rewrite but keeps first_seen from the first call.
  ASSERT_TRUE(append_project_history("alpha", {"alpha"}, "dev"));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0]["branch"], "dev");
  EXPECT_EQ(history()[0]["first_seen"], first_seen);

  ASSERT_TRUE(append_project_history("alpha", {"beta"}, ""));
  // Names already present and repeats within one call are added once, in order of first
  // appearance.
  ASSERT_TRUE(append_project_history("alpha", {"beta", "delta", "delta"}, ""));
  std::vector<std::string> names;
  for (const auto& e : history()) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "delta"}));
}

TEST_F(PerchHistory, ConvertsLegacyStringsInItsExistingPlace) {
  // The legacy string sits before "pid", and the test checks that its converted object stays in
  // that same slot.
  make_record(R"({"yav_id":"alpha","project_history":["alpha"],"pid":1})");
  ASSERT_TRUE(append_project_history("alpha", {"alpha"}, "main"));
  std::string text = *slurp(record());
  EXPECT_TRUE(
      text.starts_with(R"({"yav_id":"alpha","project_history":[{"name":"alpha","branch":"main",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(}],"pid":1})")) << text;
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(PerchHistory, LeavesTheRecordAloneOnEveryFailure) {
  EXPECT_FALSE(append_project_history("alpha", {"alpha"}, "main")) << "no perch directory";
  EXPECT_FALSE(fs::exists(yavery() / "alpha"));

  // Invalid JSON, a non-object root and a string holding a byte that is not valid UTF-8 must each
  // fail with the file's bytes untouched.
  for (const std::string& text :
       {std::string("{not valid json"), std::string("[1]"), std::string("{\"a\":\"\xff\"}")}) {
    make_record(text);
    EXPECT_FALSE(append_project_history("alpha", {"alpha"}, "main")) << text;
    EXPECT_EQ(slurp(record()), text);
  }
  make_record(kRecord);
  // An empty name list is a failure, not a no-op success.
  EXPECT_FALSE(append_project_history("alpha", {}, "main"));
  EXPECT_EQ(slurp(record()), kRecord);
  EXPECT_FALSE(append_project_history("../alpha", {"alpha"}, "main"));
  EXPECT_FALSE(fs::exists(yavery() / "alpha" / "info.json.lock")) << "no lock taken needlessly";
}

TEST_F(PerchHistory, AnswersWhetherAPerchHasHistoryForARepository) {
  // A bare string and an object both match by name; an object whose name is not a string matches
  // nothing.
  make_record(R"({"project_history":["alpha",{"name":"beta","branch":""},{"name":3}]})");
  EXPECT_TRUE(perch_has_repo_history("alpha", "alpha"));
  EXPECT_TRUE(perch_has_repo_history("alpha", "beta"));
  EXPECT_FALSE(perch_has_repo_history("alpha", "gamma"));
  EXPECT_FALSE(perch_has_repo_history("nobody", "alpha"));
  EXPECT_TRUE(perch_has_any_repo_history("alpha", {"miss", "beta"}));
  EXPECT_FALSE(perch_has_any_repo_history("alpha", {"miss", "other"}));
  EXPECT_FALSE(perch_has_any_repo_history("alpha", {}));
  // A project_history that is an object rather than an array yields no match.
  make_record(R"({"project_history":{"name":"alpha"}})");
  EXPECT_FALSE(perch_has_repo_history("alpha", "alpha"));
  make_record("{not valid json");
  EXPECT_FALSE(perch_has_repo_history("alpha", "alpha"));
}

}  // namespace
}  // namespace yav::home
