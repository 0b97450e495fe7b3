/*
 * Checks the one-line JSON form of a tracked agent record: the writer's fixed key order, which
 * keys the reader requires or allows, what it refuses, and how each project history value becomes
 * an entry. A record that is written and then read back compares equal to the original.
 */
#include "base/tracked_record.h"

#include <gtest/gtest.h>

namespace yav::base {
namespace {

constexpr const char* kT = "2026-05-21T08:00:00Z";

// Every field is set and each history has one entry, so the write and round-trip tests touch every
// key.
TrackedAgentInfo full_record() {
  TrackedAgentInfo info;
  info.agent_id = "alpha";
  info.last_started = kT;
  info.last_machine_name = "host1";
  info.last_project_name = "proj";
  info.machine_history.push_back({"host1", kT, kT});
  info.project_history.push_back({"proj", "main", kT, kT});
  return info;
}

TEST(TrackedRecord, WritesKeysInOrderOnOneLine) {
  // Keys come in one fixed order with no spaces or line breaks, and machine entries carry no
  // branch key.
  EXPECT_EQ(
      write_tracked_agent_info(full_record()),
      R"({"agent_id":"alpha","last_started":"2026-05-21T08:00:00Z","last_machine_name":"host1",)"
      R"("last_project_name":"proj","machine_history":[{"name":"host1",)"
      R"("first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}],)"
      R"("project_history":[{"name":"proj","branch":"main","first_seen":"2026-05-21T08:00:00Z",)"
      R"("last_seen":"2026-05-21T08:00:00Z"}]})");
}

TEST(TrackedRecord, AbsentProjectLeftOutAndEmptyHistoriesKept) {
  TrackedAgentInfo info;
  info.agent_id = "a";
  // With no project name, its key is left out. Empty strings and empty history arrays are still
  // written, so reading back gives the same record.
  EXPECT_EQ(write_tracked_agent_info(info),
            R"({"agent_id":"a","last_started":"","last_machine_name":"","machine_history":[],)"
            R"("project_history":[]})");
  auto back = read_tracked_agent_info(write_tracked_agent_info(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
}

TEST(TrackedRecord, ReadTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string req = R"("agent_id":"a","last_started":"t","last_machine_name":"h")";
  // agent_id, last_started and last_machine_name are required and must be strings. Histories are
  // optional, but when present they must be arrays of objects with every field a string, branch
  // included for projects. Unknown keys are ignored even when repeated, a known key given twice is
  // refused, and nothing may follow the object.
  const Case cases[] = {
      {"required only", "{" + req + "}", true},
      {"project null", "{" + req + R"(,"last_project_name":null})", true},
      {"unknown key", "{" + req + R"(,"extra":{"deep":[1,2]},"extra":3})", true},
      {"any order",
       R"({"project_history":[],"last_machine_name":"h","machine_history":[],)"
       R"("last_started":"t","agent_id":"a","last_project_name":"p"})",
       true},
      {"no machine name", R"({"agent_id":"a","last_started":"t"})", false},
      {"agent_id twice", "{" + req + R"(,"agent_id":"b"})", false},
      {"history not a list", "{" + req + R"(,"machine_history":{}})", false},
      {"history null", "{" + req + R"(,"project_history":null})", false},
      {"bare string entry", "{" + req + R"(,"project_history":["p"]})", false},
      {"number entry", "{" + req + R"(,"machine_history":[1]})", false},
      {"entry without branch",
       "{" + req + R"(,"project_history":[{"name":"p","first_seen":"t","last_seen":"t"}]})", false},
      {"entry number value",
       "{" + req + R"(,"machine_history":[{"name":1,"first_seen":"t","last_seen":"t"}]})", false},
      {"trailing", "{" + req + "} {}", false},
      {"top-level array", "[]", false},
      {"number as text", R"({"agent_id":1,"last_started":"t","last_machine_name":"h"})", false},
  };
  for (const auto& c : cases) {
    auto got = read_tracked_agent_info(c.text);
    // When reading fails, the reader's error message is printed beside the case name.
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().message);
  }
}

TEST(TrackedRecord, ReadGivesValuesWhateverTheOrder) {
  auto written = read_tracked_agent_info(write_tracked_agent_info(full_record()));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, full_record());
  // Keys shuffled at both levels, with last_project_name placed last, still give the same record.
  auto last = read_tracked_agent_info(
      R"({"agent_id":"alpha","last_started":"2026-05-21T08:00:00Z","last_machine_name":"host1",)"
      R"("machine_history":[{"last_seen":"2026-05-21T08:00:00Z","name":"host1",)"
      R"("first_seen":"2026-05-21T08:00:00Z"}],"project_history":[{"name":"proj","branch":"main",)"
      R"("first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}],)"
      R"("last_project_name":"proj"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, full_record());
  // A null project name reads as none, and absent histories read as empty lists.
  auto minimal = read_tracked_agent_info(
      R"({"agent_id":"a","last_started":"t","last_machine_name":"h","last_project_name":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->last_project_name, std::nullopt);
  EXPECT_TRUE(minimal->machine_history.empty());
  EXPECT_TRUE(minimal->project_history.empty());
}

TEST(HistoryEntryFromValue, ConvertsLegacyStringsAndKeepsEntries) {
  // A bare string becomes an entry named by that string, with an empty branch and the given time
  // as first and last seen. Full objects are kept, and a number, null, array or object without a
  // branch yields nothing.
  const Json list = Json::parse(
      R"(["alpha", {"name":"b","branch":"dev","first_seen":"1","last_seen":"2"}, 7, "gamma",
          {"name":"no-branch","first_seen":"1","last_seen":"2"}, null, ["x"]])");
  std::vector<ProjectHistoryEntry> got;
  for (const auto& v : list) {
    if (auto e = history_entry_from_value(v, kT)) got.push_back(*e);
  }
  const std::vector<ProjectHistoryEntry> want = {
      {"alpha", "", kT, kT}, {"b", "dev", "1", "2"}, {"gamma", "", kT, kT}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace yav::base
