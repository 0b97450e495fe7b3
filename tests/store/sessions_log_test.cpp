/*
 * Tests the sessions log: the one-line JSON form of each row, parsing that keeps only well-formed
 * rows, appending that refreshes a row already present, and sealing that commits a generation and
 * empties the file. The pure tests check composing and parsing. The fixture tests work on the
 * alpha agent's sessions.log and read results back through the parser and git.
 */
#include "store/sessions_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "store/support/store_fixture.h"
#include "store/worktree.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StoreTest;

constexpr const char* kUuid = "e0616fa0-1234-5678-9abc-def012345678";

// UTC time point built from calendar fields, used to start the fake clock.
std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(SessionLines, ComposeIsTheFileFormat) {
  const std::string line = compose_session_line("2026-05-20T08:00:00Z", kUuid, "pulse");
  EXPECT_EQ(line, "{\"ts\":\"2026-05-20T08:00:00Z\",\"session_uuid\":\"" + std::string(kUuid) +
                      "\",\"trigger\":\"pulse\"}\n");
  // 102 bytes: the fixed keys and quotes, a 20-character time, a 36-character uuid, the
  // 5-character trigger, and the newline.
  EXPECT_EQ(line.size(), 102u);
  EXPECT_EQ(compose_session_line("t", "a\nb\nc\x01\"\\", "boot"),
            R"({"ts":"t","session_uuid":"a\nb\nc\u0001\"\\","trigger":"boot"})"
            "\n");
  EXPECT_EQ(compose_session_lines({}), "");
}

TEST(SessionLines, ParseKeepsRowsAndDropsTheRest) {
  const std::vector<SessionEntry> rows{{"t1", "u1", "boot"}, {"t2", "u\n2", "pulse"}};
  EXPECT_EQ(parse_session_lines(compose_session_lines(rows)), rows);

  // Dropped: text that is not JSON, a missing key, a duplicate key, a value that is not a string,
  // trailing text and a blank line. Kept: extra keys and a CRLF ending.
  const std::string mixed =
      compose_session_line("t1", "u1", "boot") + "not json\n" +
      "{\"ts\":\"t\",\"session_uuid\":\"u\"}\n" +  // missing
      "{\"ts\":\"t\",\"ts\":\"t\",\"session_uuid\":\"u\",\"trigger\":\"x\"}\n" +
      "{\"ts\":1,\"session_uuid\":\"u\",\"trigger\":\"x\"}\n" +  // not text
      "{\"ts\":\"t\",\"session_uuid\":\"u\",\"trigger\":\"x\"} tail\n" + "\n" +
      "{\"ts\":\"t3\",\"extra\":[1],\"session_uuid\":\"u3\",\"trigger\":\"odd\"}\r\n";
  EXPECT_EQ(parse_session_lines(mixed),
            (std::vector<SessionEntry>{{"t1", "u1", "boot"}, {"t3", "u3", "odd"}}));
}

class SessionsLogTest : public StoreTest {
 protected:
  fs::path log() const { return tracked() / "agents" / "alpha" / "sessions.log"; }
};

TEST_F(SessionsLogTest, AppendAddsAndRefreshesRows) {
  platform::FakeWallClock clock(utc(2026, 5, 20, 8, 0, 0));
  for (const char* trigger : {"boot", "pulse", "commune", "signoff"})
    ASSERT_TRUE(append_session_entry("alpha", kUuid, trigger));
  EXPECT_EQ(parse_session_lines(testing::read_text(log())).size(), 4u);

  // A repeated uuid and trigger pair replaces its row in place with the new time, so pulse stays
  // second; the boot row keeps its old time, and the new uuid is appended at the end.
  clock.advance(90s);
  ASSERT_TRUE(append_session_entry("alpha", kUuid, "pulse"));
  ASSERT_TRUE(append_session_entry("alpha", "other", "pulse"));
  const auto rows = parse_session_lines(testing::read_text(log()));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], (SessionEntry{"2026-05-20T08:01:30Z", kUuid, "pulse"}));
  EXPECT_EQ(rows[0].ts, "2026-05-20T08:00:00Z");
  EXPECT_EQ(rows[4], (SessionEntry{"2026-05-20T08:01:30Z", "other", "pulse"}));
  // Appending never commits.
  EXPECT_EQ(subjects(log().parent_path(), "HEAD"), std::vector<std::string>{"init: tracked seed"});
}

TEST_F(SessionsLogTest, RejectedCallsCreateNothing) {
  // Triggers are case-sensitive.
  auto bad_trigger = append_session_entry("alpha", kUuid, "Boot");
  ASSERT_FALSE(bad_trigger);
  EXPECT_EQ(bad_trigger.error().display(),
            "invalid trigger: Boot (must be one of boot|pulse|commune|signoff)");
  for (auto result : {append_session_entry("../etc", kUuid, "boot"), seal_and_rotate("../etc", 1),
                      append_session_entry("", kUuid, "boot")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TrackedError::Kind::InvalidId);
  }
  // Rejected calls leave no agents folder and no seed behind.
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(tracked() / "seed"));
}

TEST_F(SessionsLogTest, UnreadableLogIsNotOverwritten) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // A directory stands at the log path, so the append fails with Io and leaves it in place.
  fs::create_directories(log() / "keep");  // something git or a user left there
  auto result = append_session_entry("alpha", kUuid, "boot");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TrackedError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(log() / "keep"));
}

TEST_F(SessionsLogTest, SealCommitsTheGenerationAndEmptiesTheLog) {
  const auto worktree = ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree);
  // A missing log, or one holding only white space, seals as a success with no commit and an
  // untouched file.
  ASSERT_TRUE(seal_and_rotate("alpha", 1));  // no log: nothing to seal
  testing::write_file(log(), "\n\n  \n");
  ASSERT_TRUE(seal_and_rotate("alpha", 1));  // white space only
  EXPECT_EQ(subjects(*worktree, "HEAD").size(), 1u);
  EXPECT_EQ(testing::read_text(log()), "\n\n  \n");

  fs::remove(log());
  for (const char* trigger : {"boot", "pulse", "commune"})
    ASSERT_TRUE(append_session_entry("alpha", kUuid, trigger));
  const std::string rows = testing::read_text(log());
  // Sealing commits the rows under a subject naming the generation, then empties the file; the git
  // helper's output lacks the final newline, hence the added one.
  ASSERT_TRUE(seal_and_rotate("alpha", 2));
  EXPECT_EQ(subjects(*worktree, "HEAD").front(), "sessions: alpha seal gen 2");
  EXPECT_EQ(fs::file_size(log()), 0u);
  EXPECT_EQ(git(*worktree, {"show", "HEAD:sessions.log"}) + "\n", rows);
}

}  // namespace
}  // namespace yav::store
