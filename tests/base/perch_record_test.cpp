/*
 * Tests the info.json perch record. InfoJson::make builds one, and write_info_json writes it as
 * one compact line with keys in a fixed order, leaving absent optional keys out. read_info_json
 * reads text back strictly, refusing wrong kinds, repeated known keys and ids that could pass as
 * command-line options. get_pid_from_info and get_parent_pid_from_info read a single key from the
 * file on disk and ignore the rest. PerchRecordTest pins the clock and the time zone so that the
 * started text is predictable.
 */
#include "base/perch_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/support/scratch.h"
#include "base/time_text.h"
#include "platform/clock.h"

namespace yav::base {
namespace {

using yav::testing::EnvGuard;
using yav::testing::ScratchDir;
using yav::testing::spit;

// 2026-01-01 08:00:00 UTC, midnight in Los Angeles.
const auto kNewYearPacific =
    std::chrono::system_clock::time_point(std::chrono::seconds(1767254400));

// Where TZ is read (not on Windows), the records start at midnight Pacific time.
class PerchRecordTest : public ::testing::Test {
 protected:
  // The POSIX TZ rule gives Pacific standard and daylight time, so format_timestamp_at renders the
  // pinned clock as local midnight.
  void SetUp() override { env_.set("TZ", "PST8PDT,M3.2.0,M11.1.0"); }
  // A record's first keys up to its "started" text, which is the local time of the clock.
  static std::string head(const char* yav_id) {
    // The doubled braces are literal braces in fmt's format syntax.
    return fmt::format(R"({{"yav_id":"{}","started":"{}",)", yav_id,
                       format_timestamp_at(kNewYearPacific));
  }
  EnvGuard env_;
  // The fake clock is the time that make stamps into started, which is why head can predict it.
  platform::FakeWallClock clock_{kNewYearPacific};
};

TEST_F(PerchRecordTest, NewRecordWrittenAsOneCompactLine) {
  auto with_cwd =
      InfoJson::make("alpha", "listen", 1234, "sid-x", PerchState::Live, std::nullopt, "/repo/foo");
  EXPECT_EQ(write_info_json(with_cwd),
            head("alpha") + R"("mode":"listen",)"
                            R"("pid":1234,"session_id":"sid-x","state":"live","cwd":"/repo/foo"})");
  auto back = read_info_json(write_info_json(with_cwd));
  ASSERT_TRUE(back) << back.error().message;
  // Reading the written text gives a record equal to the one that was written.
  EXPECT_EQ(*back, with_cwd);

  auto without =
      InfoJson::make("alpha", "listen", 1234, "sid-x", PerchState::Listener, 77, std::nullopt);
  EXPECT_EQ(write_info_json(without),
            head("alpha") +
                R"("mode":"listen",)"
                R"("pid":1234,"session_id":"sid-x","state":"listener","parent_pid":77})");
}

TEST_F(PerchRecordTest, EveryFieldInKeyOrder) {
  InfoJson info = InfoJson::make("w", "working", 0, "", PerchState::Working, 9, "C:/x \"q\"");
  // A pid may be text instead of a number and is then written as a JSON string.
  info.pid = PidValue::text("BUSY");
  info.parent_id = "alpha";
  info.agent_id = "agent-1";
  info.project_history.push_back({"proj", "main", "2026-05-21T08:00:00Z", "2026-05-21T09:00:00Z"});
  // The order is yav_id, started, mode, pid, session_id, state, parent_pid, parent_id, agent_id,
  // cwd, project_history. The quotes inside cwd are escaped and an empty session_id is kept.
  EXPECT_EQ(write_info_json(info),
            head("w") +
                R"("mode":"working","pid":"BUSY",)"
                R"("session_id":"","state":"working","parent_pid":9,"parent_id":"alpha",)"
                R"("agent_id":"agent-1","cwd":"C:/x \"q\"","project_history":[{"name":"proj",)"
                R"("branch":"main","first_seen":"2026-05-21T08:00:00Z",)"
                R"("last_seen":"2026-05-21T09:00:00Z"}]})");
  auto back = read_info_json(write_info_json(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
}

TEST_F(PerchRecordTest, AllSevenStatesRoundTripInLowerCase) {
  for (auto state :
       {PerchState::Listener, PerchState::Capsule, PerchState::Live, PerchState::Psyche,
        PerchState::Spine, PerchState::Touch, PerchState::Working}) {
    auto info = InfoJson::make("a", "capsule", 1, "s", state, std::nullopt, std::nullopt);
    // Each state is written as its lower-case name from perch_state_name and read back as the same
    // state.
    auto text = write_info_json(info);
    EXPECT_NE(text.find(fmt::format("\"state\":\"{}\"", perch_state_name(state))),
              std::string::npos);
    auto back = read_info_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, state);
  }
}

// The typed read: one row per rule. `body` is spliced into a record that holds the six
// required keys unless the row replaces them.
struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
};

// Supplies the five required keys other than pid; the argument adds pid and any further keys.
std::string record(const std::string& pid_and_more) {
  return R"({"yav_id":"a","started":"s","mode":"listen","session_id":"x","state":"live",)" +
         pid_and_more + "}";
}

TEST(InfoJsonRead, StrictTable) {
  // pid takes an unsigned 32-bit integer or text. Optional keys accept null, except
  // project_history, which must be an array of objects holding name, branch, first_seen and
  // last_seen. A known key given twice is refused while unknown keys may repeat, and the text must
  // be one object with only white space after it.
  const ReadCase cases[] = {
      {"pid max", record(R"("pid":4294967295)"), true},
      {"pid zero", record(R"("pid":0)"), true},
      {"pid negative", record(R"("pid":-1)"), false},
      {"pid too big", record(R"("pid":4294967296)"), false},
      {"pid fraction", record(R"("pid":1234.0)"), false},
      {"pid exponent", record(R"("pid":1e3)"), false},
      {"pid null", record(R"("pid":null)"), false},
      {"pid bool", record(R"("pid":true)"), false},
      {"pid array", record(R"("pid":[1])"), false},
      {"pid object", record(R"("pid":{})"), false},
      {"pid digits text", record(R"("pid":"1234")"), true},
      {"pid missing", record(R"("cwd":"/x")"), false},
      {"pid twice", record(R"("pid":1,"pid":2)"), false},
      {"state twice", record(R"("pid":1,"state":"live")"), false},
      {"unknown key repeated", record(R"("pid":1,"project":"a","project":{"b":[1]})"), true},
      {"parent_pid null", record(R"("pid":1,"parent_pid":null)"), true},
      {"parent_pid negative", record(R"("pid":1,"parent_pid":-1)"), false},
      {"parent_pid text", record(R"("pid":1,"parent_pid":"12")"), false},
      {"cwd null", record(R"("pid":1,"cwd":null)"), true},
      {"cwd number", record(R"("pid":1,"cwd":5)"), false},
      {"agent_id twice", record(R"("pid":1,"agent_id":"a","agent_id":"b")"), false},
      {"history null", record(R"("pid":1,"project_history":null)"), false},
      {"history empty", record(R"("pid":1,"project_history":[])"), true},
      {"history bare strings", record(R"("pid":1,"project_history":["a","b"])"), false},
      {"history entry without branch",
       record(R"("pid":1,"project_history":[{"name":"p","first_seen":"t","last_seen":"t"}])"),
       false},
      {"history entry key twice",
       record(R"("pid":1,"project_history":[{"name":"p","name":"q","branch":"",)"
              R"("first_seen":"t","last_seen":"t"}])"),
       false},
      {"history entry unknown key",
       record(R"("pid":1,"project_history":[{"name":"p","x":1,"branch":"",)"
              R"("first_seen":"t","last_seen":"t"}])"),
       true},
      {"trailing white space", record(R"("pid":1)") + " \r\n\t", true},
      {"trailing text", record(R"("pid":1)") + " x", false},
      {"two objects", record(R"("pid":1)") + "{}", false},
      {"not an object", "[1]", false},
      {"state capitalised",
       R"({"yav_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"Live"})", false},
      {"state upper",
       R"({"yav_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"LIVE"})", false},
      {"yav_id missing", R"({"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
       false},
      {"yav_id number",
       R"({"yav_id":1,"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})", false},
  };
  for (const auto& c : cases) {
    auto got = read_info_json(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().message);
  }
}

// A record's ids and session id go on to command lines of other processes: none may be read
// as an option there.
TEST(InfoJsonRead, IdsAndTheSessionIdCanNeverBeOptions) {
  // Builds a record around a chosen yav_id and session id, with more appended after state.
  auto with = [](const std::string& yav_id, const std::string& session_id,
                 const std::string& more) {
    return R"({"yav_id":")" + yav_id + R"(","started":"s","mode":"m","pid":1,"session_id":")" +
           session_id + R"(","state":"live")" + more + "}";
  };
  EXPECT_FALSE(read_info_json(with("--help", "x", "")));
  EXPECT_FALSE(read_info_json(with("a/b", "x", "")));
  // parent_id is held to the same rule as yav_id.
  EXPECT_FALSE(read_info_json(with("a", "x", R"(,"parent_id":"-p")")));
  // Nested ids are longer than an agent id may be.
  EXPECT_TRUE(read_info_json(with(std::string(64, 'a') + "-psyche", "x", "")));

  // A session id that is none reads as unknown; the record stays readable.
  for (const char* bad : {"--settings=/tmp/evil.json", "-x", "a b", "../x", "x.y"}) {
    auto info = read_info_json(with("a", bad, ""));
    ASSERT_TRUE(info) << bad;
    EXPECT_EQ(info->session_id, "") << bad;
  }
  // An empty session id already means unknown and is kept as it is.
  for (const char* good : {"0b7c6a52-1111-2222-3333-444455556666", "1713600000123-42", "", "s"}) {
    auto info = read_info_json(with("a", good, ""));
    ASSERT_TRUE(info) << good;
    EXPECT_EQ(info->session_id, good);
  }
}

TEST(InfoJsonRead, ValuesOfKinds) {
  auto text_pid = read_info_json(record(R"("pid":"1234")"));
  ASSERT_TRUE(text_pid);
  // A digit string stays text: as_number gives nullopt, so it is never taken for a numeric pid.
  EXPECT_EQ(text_pid->pid, PidValue::text("1234"));
  EXPECT_EQ(text_pid->pid.as_number(), std::nullopt);

  auto busy = read_info_json(record(R"("pid":"BUSY","parent_pid":null,"cwd":null)"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->pid, PidValue::text("BUSY"));
  EXPECT_EQ(busy->parent_pid, std::nullopt);
  EXPECT_EQ(busy->cwd, std::nullopt);

  auto max = read_info_json(record(R"("pid":4294967295)"));
  ASSERT_TRUE(max);
  // The largest 32-bit value reads back as a number.
  EXPECT_EQ(max->pid.as_number(), 4294967295u);
}

TEST(InfoJsonRead, IndentedLegacyRecordReadsAndUnknownKeysAreDropped) {
  // An indented record with a differently formatted started and an unknown project key still
  // reads.
  const std::string text = R"({
    "yav_id": "legacy",
    "started": "2026-01-01 00:00:00 PST",
    "project": "old-key",
    "mode": "listen",
    "pid": 1234,
    "session_id": "sid-legacy",
    "state": "live"
  })";
  auto info = read_info_json(text);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->yav_id, "legacy");
  EXPECT_EQ(info->cwd, std::nullopt);
  EXPECT_EQ(info->parent_pid, std::nullopt);
  EXPECT_EQ(info->parent_id, std::nullopt);
  EXPECT_EQ(info->agent_id, std::nullopt);
  EXPECT_TRUE(info->project_history.empty());
  // Writing the read record drops project, because unknown keys are not kept.
  EXPECT_EQ(write_info_json(*info).find("project\""), std::string::npos);
}

TEST(PidReaders, ReadOneKeyAsGenericJson) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::uint32_t> pid, parent_pid;
  };
  // Each reader parses the file as generic JSON and takes only its own key. A value outside the
  // 32-bit range, a non-object, unparsable text or a missing file gives nullopt. A text pid gives
  // nullopt while parent_pid still reads.
  const Case cases[] = {
      {"number", record(R"("pid":4242)"), 4242, std::nullopt},
      {"busy", record(R"("pid":"BUSY","parent_pid":88)"), std::nullopt, 88},
      {"negative", record(R"("pid":-5)"), std::nullopt, std::nullopt},
      {"too big", record(R"("pid":4294967296)"), std::nullopt, std::nullopt},
      {"only the key", R"({"pid":77})", 77, std::nullopt},
      // The typed read refuses this record; the pid readers do not care.
      {"legacy history", R"({"pid":5,"parent_pid":6,"project_history":["a"]})", 5, 6},
      {"not json", "pid=5", std::nullopt, std::nullopt},
      {"not an object", "[5]", std::nullopt, std::nullopt},
      {"invalid utf-8", "{\"pid\":5,\"x\":\"\xff\"}", std::nullopt, std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The file is removed first so that the no-file case starts with info.json missing.
    std::filesystem::remove(dir / "info.json");
    if (c.file) spit(dir / "info.json", *c.file);
    EXPECT_EQ(get_pid_from_info(dir.path()), c.pid) << c.name;
    EXPECT_EQ(get_parent_pid_from_info(dir.path()), c.parent_pid) << c.name;
  }
}

TEST(InfoFile, MissingFileIsAnError) {
  ScratchDir dir;
  // read_info_file fails on a missing file instead of returning an empty record.
  EXPECT_FALSE(read_info_file(dir / "info.json"));
  spit(dir / "info.json", record(R"("pid":1)"));
  EXPECT_TRUE(read_info_file(dir / "info.json"));
}

}  // namespace
}  // namespace yav::base
