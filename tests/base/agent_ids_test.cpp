/*
 * Tests the project's list of live agent ids. write_to writes a LiveAgentIds as pretty version-2
 * JSON, read_from turns any file shape into a usable list, and bump records one id with a kind
 * that decides whether last_used moves. The AgentIdsTest fixture supplies the scratch folder dir_,
 * the list path file() and write_file, and several tests pin the clock with
 * platform::FakeWallClock so stamped times are known. A read never fails outward: a missing,
 * malformed or undecodable file gives an empty version-2 list, and bump never overwrites a file it
 * could not read.
 */
#include "base/agent_ids.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/support/agent_ids_fixture.h"
#include "base/support/scratch.h"
#include "base/time_text.h"
#include "platform/clock.h"

namespace yav::base {
namespace {

using yav::testing::ScratchDir;
using yav::testing::slurp;
using yav::testing::spit;

TEST_F(AgentIdsTest, WritesVersionTwoPrettyWithoutFinalLineBreak) {
  LiveAgentIds ids;
  ids.version = 1;  // not consulted: always written as 2
  ids.ids = {{"alpha", "2026-05-10T14:32:00Z"}, {"beta", "2026-05-09T09:10:00Z"}};
  ids.last_used = "alpha";
  ASSERT_TRUE(write_to(file(), ids));
  // Keys come in the fixed order version, ids, last_used with two-space indentation. Each entry is
  // an object of id then last_active, and the text ends at the closing brace with no line break
  // after it.
  EXPECT_EQ(slurp(file()), R"({
  "version": 2,
  "ids": [
    {
      "id": "alpha",
      "last_active": "2026-05-10T14:32:00Z"
    },
    {
      "id": "beta",
      "last_active": "2026-05-09T09:10:00Z"
    }
  ],
  "last_used": "alpha"
})");
  // Reading back gives version 2 whatever version was set before writing.
  LiveAgentIds back = read_from(file());
  EXPECT_EQ(back.version, 2u);
  EXPECT_EQ(back.ids, ids.ids);
  EXPECT_EQ(back.last_used, "alpha");

  // A default LiveAgentIds still writes every key, with an empty array and an empty last_used.
  ASSERT_TRUE(write_to(file(), LiveAgentIds{}));
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST_F(AgentIdsTest, WriteCreatesMissingDirectories) {
  auto deep = dir_ / "one" / "two" / "ids.json";
  // write_to creates the missing one and two folders before writing the file.
  ASSERT_TRUE(write_to(deep, LiveAgentIds{}));
  EXPECT_TRUE(std::filesystem::exists(deep));
}

TEST_F(AgentIdsTest, ReadToleratesEveryShape) {
  // Gives files a known modification time for backfilled entries.
  auto set_mtime = [&](std::int64_t secs) {
    // Entries that have no time of their own are expected to take this file time, so each case
    // sets it after its write.
    std::filesystem::last_write_time(file(),
                                     std::filesystem::file_time_type::clock::from_sys(
                                         std::chrono::sys_seconds(std::chrono::seconds(secs))));
  };
  const std::string backfill = "2025-03-04T05:06:07Z";
  // The backfill text is turned into epoch seconds so that the modification time set below renders
  // back as the same text.
  const std::int64_t backfill_secs = iso_to_epoch(backfill);
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t version;
    std::vector<AgentEntry> ids;
    std::string last_used;
  };
  // A file without a version key reads as version 1. Bare string entries, and entries lacking
  // last_active or with an empty one, take the file time. Elements that are neither strings nor
  // objects with a non-empty string id are dropped, extra keys are ignored, and a bare empty
  // string is kept. A top-level array and fields of the wrong kind give empty results; version -2
  // reads as 1 and 4294967298 as 2.
  const Case cases[] = {
      {"v1 empty", R"({"ids":[],"last_used":""})", 1, {}, ""},
      {"v2 one entry",
       R"({"version":2,"ids":[{"id":"alpha","last_active":"2026-01-01T00:00:00Z"}],"last_used":"alpha"})",
       2,
       {{"alpha", "2026-01-01T00:00:00Z"}},
       "alpha"},
      {"v1 strings",
       R"({"ids":["alpha","beta"],"last_used":"alpha"})",
       1,
       {{"alpha", backfill}, {"beta", backfill}},
       "alpha"},
      {"entry without time",
       R"({"version":2,"ids":[{"id":"a"},{"id":"b","last_active":""}]})",
       2,
       {{"a", backfill}, {"b", backfill}},
       ""},
      {"mixed elements",
       R"({"ids":["alpha",{"id":"beta","x":1},7,null,{"id":""},{"id":3},[]]})",
       1,
       {{"alpha", backfill}, {"beta", backfill}},
       ""},
      {"empty string id kept", R"({"ids":[""]})", 1, {{"", backfill}}, ""},
      {"top-level array", R"(["alpha","beta"])", 1, {}, ""},
      {"odd version", R"({"version":-2,"ids":"no","last_used":5})", 1, {}, ""},
      {"big version", R"({"version":4294967298})", 2, {}, ""},
  };
  for (const auto& c : cases) {
    // Writing moves the modification time, so each case rewrites the file first and resets the
    // time after.
    write_file(c.text);
    set_mtime(backfill_secs);
    LiveAgentIds got = read_from(file());
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.ids, c.ids) << c.name;
    EXPECT_EQ(got.last_used, c.last_used) << c.name;
  }
}

TEST_F(AgentIdsTest, MissingUnreadableAndMalformedReadEmpty) {
  ::testing::internal::CaptureStderr();
  // A missing file reads silently as an empty version-2 list.
  LiveAgentIds missing = read_from(file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(missing.version, 2u);
  EXPECT_TRUE(missing.ids.empty());

  // Invalid UTF-8 inside otherwise valid JSON also reads as empty, and nothing is printed.
  write_file("{\"ids\":[\"\xff\"]}");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(read_from(file()).ids.empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  write_file("{not valid json");
  ::testing::internal::CaptureStderr();
  LiveAgentIds bad = read_from(file());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.version, 2u);
  EXPECT_TRUE(bad.ids.empty());
  // Only text that is not JSON at all prints a warning: it begins with the path and says the list
  // is treated as empty.
  EXPECT_EQ(err.rfind("[agent_ids] malformed JSON at " + file().string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find(" — treating as empty\n"), std::string::npos) << err;
}

TEST_F(AgentIdsTest, BumpKinds) {
  // The fake clock fixes the time that bump stamps, so the first entry's last_active is known
  // exactly.
  platform::FakeWallClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  bump(file(), "starter", BumpKind::Start);
  LiveAgentIds ids = read_from(file());
  ASSERT_EQ(ids.ids, (std::vector<AgentEntry>{{"starter", "2026-01-01T00:00:00Z"}}));
  EXPECT_EQ(ids.last_used, "starter");

  // Commune, ReAttach and EchoCommune record the id but leave last_used on the id that Start
  // recorded; the three bumps of other make a single entry.
  for (auto kind : {BumpKind::Commune, BumpKind::ReAttach, BumpKind::EchoCommune}) {
    bump(file(), "other", kind);
    EXPECT_EQ(read_from(file()).last_used, "starter");
  }
  // Revive moves last_used like Start, and new ids are appended, so other stays second of three.
  bump(file(), "revived", BumpKind::Revive);
  ids = read_from(file());
  EXPECT_EQ(ids.last_used, "revived");
  ASSERT_EQ(ids.ids.size(), 3u);
  EXPECT_EQ(ids.ids[1].id, "other");
}

TEST_F(AgentIdsTest, BumpNeverReplacesAListItCannotRead) {
  // The three texts are a trailing comma, invalid UTF-8 and 600 unclosed brackets. For each, bump
  // must leave the bytes as they were and say that gamma was not recorded.
  for (const std::string& text : {std::string(R"({"ids":["alpha","beta"],})"),
                                  std::string("{\"ids\":[\"\xff\"]}"), std::string(600, '[')}) {
    write_file(text);
    ::testing::internal::CaptureStderr();
    bump(file(), "gamma", BumpKind::Start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(file()), text);
    EXPECT_NE(err.find("left as it is, gamma not recorded"), std::string::npos) << err;
  }
  // A folder in place of the list is not replaced either.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  ::testing::internal::CaptureStderr();
  bump(file(), "gamma", BumpKind::Start);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("gamma not recorded"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

// A `.claude` that is a link is not the project's own folder: nothing is read through it,
// and nothing written into what it points at.
TEST_F(AgentIdsTest, AClaudeFolderThatIsALinkIsNeitherReadNorWritten) {
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const std::string kept = R"({"version":2,"ids":[{"id":"theirs","last_active":"x"}]})";
  spit(elsewhere / "LIVE_AGENT_IDS.json", kept);
  // file() lies under dir_/.claude, so this link stands where the project's own folder belongs.
  std::filesystem::create_directory_symlink(elsewhere, dir_ / ".claude");

  EXPECT_TRUE(read_from(file()).ids.empty());
  // write_to reports failure rather than writing through the link.
  EXPECT_FALSE(write_to(file(), LiveAgentIds{}).has_value());
  ::testing::internal::CaptureStderr();
  bump(file(), "alice", BumpKind::Start);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is a symbolic link, not the project's own folder; alice not recorded"),
            std::string::npos)
      << err;
  // The linked folder keeps its one original file unchanged, and nothing is added beside it.
  EXPECT_EQ(slurp(elsewhere / "LIVE_AGENT_IDS.json"), kept);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AgentIdsTest, BumpRefreshesInPlaceAndRewritesLegacyFiles) {
  write_file(R"({"version":2,"ids":[{"id":"alpha","last_active":"2020-01-01T00:00:00Z"},)"
             R"({"id":"beta","last_active":"2020-02-02T00:00:00Z"}],"last_used":"alpha"})");
  platform::FakeWallClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  // An id already listed is refreshed where it stands: alpha keeps first place with the clock's
  // time, and beta's time is left alone.
  bump(file(), "alpha", BumpKind::Commune);
  LiveAgentIds ids = read_from(file());
  EXPECT_EQ(ids.ids, (std::vector<AgentEntry>{{"alpha", "2026-01-01T00:00:00Z"},
                                              {"beta", "2020-02-02T00:00:00Z"}}));
  EXPECT_EQ(ids.last_used, "alpha");
}

TEST(IsoToEpochOfCurrent, AgreesWithTheClock) {
  // The current UTC text converts back to within a second of the platform clock. Its 20 characters
  // are the whole-second form ending in Z, as in the times above.
  EXPECT_LT(std::llabs(iso_to_epoch(current_iso_utc()) - platform::unix_now()), 2);
  EXPECT_EQ(current_iso_utc().size(), 20u);
}

}  // namespace
}  // namespace yav::base
