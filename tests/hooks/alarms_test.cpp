/*
 * Tests the hooks' alarm handling: which texts is_msys_mangled flags, how a message body is
 * chosen, the JSON layout of the alarm file and which of its entries survive reading, the next
 * pulse time, and firing due alarms into the perch's spool as timed pulses. A FakeWallClock pins
 * the current time to kNow, and TempHome keeps every file under a fresh root. The firing tests
 * check three things. An alarm leaves the cache and the file only once its message is stored.
 * Alarms appended by other processes are merged, not lost. A file that does not parse is never
 * rewritten.
 */
#include "hooks/alarms.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hooks/support/temp_home.h"
#include "hooks/support/text_file.h"
#include "platform/clock.h"
#include "platform/utf8_path.h"
#include "transport/perch_dir.h"
#include "transport/spool.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// 2026-03-29T15:30:00Z
constexpr std::int64_t kNow = 1774798200;

// Turns epoch seconds into the time point that FakeWallClock is set to.
std::chrono::system_clock::time_point at(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

using test::read_text;
using test::write_text;

TEST(IsMsysMangled, Table) {
  // Leading spaces still count, and a lowercase /c/ prefix does but /C/ does not; prose, a single
  // slash before a command name, a doubled slash and a bare drive are left alone.
  const std::pair<std::string, bool> cases[] = {
      {"C:/Users/me/gsd-audit-uat", true},
      {"C:/tmp/qvl:live-foo", true},
      {"C:/Program Files/Git/gsd-plan-phase 19", true},
      {"D:/Program Files/Git/foo", true},
      {"/usr/local/bin/foo", true},
      {"/mingw64/bin/bar", true},
      {"  /c/Users/x", true},
      {"C:/Users/me/notes", false},
      {"Check if CI pipeline finished", false},
      {"Review PR #42 before EOD", false},
      {"/gsd-plan-phase 19 --research", false},
      {"//gsd-plan-phase 19", false},
      {"/C/Users/x", false},
      {"C:", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_msys_mangled(text), expected) << text;
}

TEST(ResolveBody, WordsThenFileThenInput) {
  test::TempHome home;
  // A name beyond ASCII: errors name the file in UTF-8 whatever the system's code page.
  const fs::path file = home.root() / platform::path_from_utf8("b\xc3\xb6" "dy.txt");
  write_text(file, "from file\r\n");
  std::istringstream unused("from stdin\n");

  // Non-blank words win and are joined with single spaces; words that are all blank count as none,
  // so the file is read instead and its trailing CR LF dropped.
  EXPECT_EQ(resolve_body({"hello", "world"}, file, unused).value(), "hello world");
  EXPECT_EQ(resolve_body({" ", ""}, file, unused).value(), "from file");

  std::istringstream input("line one\nline two\n\n");
  // From input, trailing newlines are dropped but the newline between lines stays.
  EXPECT_EQ(resolve_body({}, std::nullopt, input).value(), "line one\nline two");

  write_text(file, "  \n");
  std::istringstream ignored("stdin is not read once a file is given");
  // Only line ends are trimmed. A file holding spaces keeps them, while a file holding only line
  // ends counts as empty.
  EXPECT_EQ(resolve_body({}, file, ignored).value(), "  ");

  write_text(file, "\n\r\n");
  EXPECT_EQ(resolve_body({}, file, ignored).error(),
            fmt::format("NEW-ALARM-INVALID: message file {} is empty", platform::utf8_of(file)));

  // The error for a missing file carries the system's reason after the path.
  auto missing = resolve_body({}, home.root() / "nope.txt", ignored);
  EXPECT_THAT(missing.error(), HasSubstr("NEW-ALARM-INVALID: cannot read message file "));
  EXPECT_THAT(missing.error(), HasSubstr("nope.txt: No such file or directory"));

  std::istringstream empty("\n");
  EXPECT_EQ(resolve_body({}, std::nullopt, empty).error(),
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, "
            "or pipe on stdin.");
  // Here the read itself fails, and this is reported as a stdin failure rather than as an empty
  // body.
  std::istringstream invalid("\xff\xfe");
  EXPECT_THAT(resolve_body({}, std::nullopt, invalid).error(),
              HasSubstr("NEW-ALARM-INVALID: stdin read failed: "));

  // A NUL would be printed raw inside the EVENT line the alarm fires as.
  const std::string nul("a\0b\n", 4);
  std::istringstream nul_input(nul);
  EXPECT_EQ(resolve_body({}, std::nullopt, nul_input).error(),
            "NEW-ALARM-INVALID: message contains a NUL byte");
  // A message file gets the same NUL check as input.
  write_text(file, nul);
  EXPECT_EQ(resolve_body({}, file, ignored).error(),
            "NEW-ALARM-INVALID: message contains a NUL byte");
}

TEST(AlarmFile, LayoutAndReadingRule) {
  test::TempHome home;
  const fs::path file = home.root() / "alarms.json";

  // An empty list is written as a bare [].
  write_back(file, {});
  EXPECT_EQ(read_text(file), "[]");

  // Entries are pretty-printed with two-space indents, epoch before message; quotes and newlines
  // are JSON-escaped, while the non-ASCII letter is written as is.
  write_back(file, {{1700000000, "first"}, {1700000100, "sécond \"q\"\nline"}});
  EXPECT_EQ(read_text(file),
            "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n"
            "    \"epoch\": 1700000100,\n    \"message\": \"sécond \\\"q\\\"\\nline\"\n  }\n]");
  auto loaded = load_with_mtime(file);
  EXPECT_TRUE(loaded.mtime.has_value());
  EXPECT_EQ(loaded.entries,
            (std::vector<AlarmEntry>{{1700000000, "first"}, {1700000100, "sécond \"q\"\nline"}}));
  // The write leaves no temporary file behind in the directory.
  for (const auto& entry : fs::directory_iterator(home.root())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp")));
  }

  // Only objects with an integer epoch within int64 and a string message are kept. Extra keys and
  // negative epochs pass, while 1.5, 1e3, 2^63, a numeric message, a bare string and a missing
  // epoch are dropped.
  write_text(file,
             R"( [{"epoch": 1.5, "message": "x"}, {"epoch": 5, "message": "y", "extra": 1},
                 {"epoch": -7, "message": "neg"}, {"epoch": 9223372036854775808, "message": "big"},
                 {"epoch": 1e3, "message": "exp"}, {"epoch": 3, "message": 4}, "str", {"message": "m"}] )");
  EXPECT_EQ(load_with_mtime(file).entries, (std::vector<AlarmEntry>{{5, "y"}, {-7, "neg"}}));

  // A well-formed top-level object yields no entries, yet its mtime is still reported, unlike a
  // missing file, which has none.
  write_text(file, "{\"not\": \"an array\"}");
  loaded = load_with_mtime(file);
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_TRUE(loaded.mtime.has_value());

  loaded = load_with_mtime(home.root() / "missing.json");
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_FALSE(loaded.mtime.has_value());
}

TEST(NextPulseEpoch, SmallestStrictlyFuture) {
  platform::FakeWallClock clock(at(kNow));
  // Of kNow−10, kNow+9999 and kNow+500, only the last two lie ahead, and kNow+500 is the smaller;
  // an epoch equal to kNow is due, not future.
  EXPECT_EQ(next_pulse_epoch({{kNow - 10, "a"}, {kNow + 9999, "b"}, {kNow + 500, "c"}}),
            kNow + 500);
  EXPECT_EQ(next_pulse_epoch({{kNow - 10, "a"}, {kNow, "due now"}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

// Reads every row in the spool of id's perch, throwing if the perch or the spool read fails.
std::vector<transport::SpoolRow> spool_rows(std::string_view id) {
  return transport::peek_all(transport::perch_dir_for(id).value()).value();
}

TEST(FireExpiredInline, StoresDueEntriesAsTimedPulses) {
  test::TempHome home;
  platform::FakeWallClock clock(at(kNow));
  // Only kNow−60 is due, so one pulse is stored and the future entry comes back as remaining.
  auto outcome = fire_expired_inline("alpha", {{kNow - 60, "past"}, {kNow + 3600, "future"}});
  EXPECT_EQ(outcome.fired, 1u);
  EXPECT_EQ(outcome.remaining, (std::vector<AlarmEntry>{{kNow + 3600, "future"}}));

  auto rows = spool_rows("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alpha");
  // The body gives the target as the alarm's epoch, a minute before kNow, and the fired time as
  // the fake clock's now, both in ISO form with a +00:00 offset, then the message.
  EXPECT_EQ(
      rows[0].body,
      "TIMED PULSE (target=2026-03-29T15:29:00+00:00; fired=2026-03-29T15:30:00+00:00): past");
}

TEST(FireExpiredInline, KeepsAnAlarmWhoseMessageWasNotStored) {
  test::TempHome home;
  platform::FakeWallClock clock(at(kNow));
  // A directory where the spool file should be makes every store fail.
  fs::create_directories(transport::perch_dir_for("alpha").value() / "spool.db");
  auto outcome = fire_expired_inline("alpha", {{kNow - 5, "retry me"}, {kNow + 60, "later"}});
  // Nothing counts as fired and both alarms stay in their original order, the due one included, so
  // a later attempt can store it.
  EXPECT_EQ(outcome.fired, 0u);
  EXPECT_EQ(outcome.remaining,
            (std::vector<AlarmEntry>{{kNow - 5, "retry me"}, {kNow + 60, "later"}}));
}

TEST(DrainDueIntoCache, FiresDueEntriesAndKeepsTheRest) {
  test::TempHome home;
  platform::FakeWallClock clock(at(kNow));
  const fs::path file = alarm_file_path("alpha").value();

  std::vector<AlarmEntry> empty;
  // An empty cache with nothing due never creates the file.
  drain_due_into_cache(empty, "alpha", file);
  EXPECT_FALSE(fs::exists(file));

  std::vector<AlarmEntry> cache{{kNow - 5, "fire-me"}, {kNow + 7200, "stay"}};
  // The due entry is stored once and removed from both the cache and the file; the future one
  // stays in each.
  drain_due_into_cache(cache, "alpha", file);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{kNow + 7200, "stay"}}));
  EXPECT_THAT(read_text(file), HasSubstr("stay"));
  EXPECT_THAT(read_text(file), Not(HasSubstr("fire-me")));
  EXPECT_EQ(spool_rows("alpha").size(), 1u);

  // Nothing due: neither the spool nor the file changes.
  auto before = fs::last_write_time(file);
  drain_due_into_cache(cache, "alpha", file);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(spool_rows("alpha").size(), 1u);
}

TEST(DrainDueIntoCache, KeepsAlarmsAddedAfterTheCacheWasLoaded) {
  test::TempHome home;
  platform::FakeWallClock clock(at(kNow));
  const fs::path file = alarm_file_path("alpha").value();
  // The file already holds "due" when the cache is loaded, so both sides hold it at drain time.
  ASSERT_TRUE(append_alarm(file, {kNow - 1, "due"}));
  auto cache = load_with_mtime(file).entries;
  // Another process schedules two more alarms after the listener loaded its cache.
  ASSERT_TRUE(append_alarm(file, {kNow + 600, "added later"}));
  ASSERT_TRUE(append_alarm(file, {kNow - 2, "added and due"}));

  // Draining merges the file into the cache: both due entries fire, the duplicate only once, and
  // the cache and file end up equal, holding just the future alarm.
  drain_due_into_cache(cache, "alpha", file);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{kNow + 600, "added later"}}));
  EXPECT_EQ(load_with_mtime(file).entries, cache);
  auto rows = spool_rows("alpha");
  ASSERT_EQ(rows.size(), 2u);  // "due" once, though both the cache and the file held it
  EXPECT_THAT(rows[0].body, HasSubstr("): due"));
  EXPECT_THAT(rows[1].body, HasSubstr("): added and due"));
}

// Alarms written by hand with a slip must survive: nothing rewrites a file it cannot read.
TEST(AlarmFile, AFileThatDoesNotParseIsNeverOverwritten) {
  test::TempHome home;
  platform::FakeWallClock clock(at(kNow));
  const fs::path file = alarm_file_path("alpha").value();
  const std::string broken = R"([{"epoch": 1774798100, "message": "hand-made"},])";
  // Three texts that fail to parse: a trailing comma, a lone object, and a third string.
  for (const std::string& text : {broken, std::string("{\"epoch\": 1}"), std::string("\xff")}) {
    write_text(file, text);
    // Each is flagged unreadable rather than read as empty, appending is refused with an error,
    // and a drain leaves the text byte for byte.
    EXPECT_TRUE(load_with_mtime(file).unreadable) << text;
    auto added = append_alarm(file, {kNow + 60, "new"});
    ASSERT_FALSE(added) << text;
    EXPECT_THAT(added.error(), HasSubstr("cannot be read"));
    std::vector<AlarmEntry> cache{{kNow - 5, "due"}};
    drain_due_into_cache(cache, "alpha", file);
    EXPECT_EQ(read_text(file), text);
  }
  // The cached due entry is not fired either while the file is unreadable, so nothing reaches the
  // spool.
  EXPECT_TRUE(spool_rows("alpha").empty());
}

}  // namespace
}  // namespace yav::hooks
