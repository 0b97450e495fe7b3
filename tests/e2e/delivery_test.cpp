// A broken spool on the messaging road: a listener that cannot read its spool says so, and a
// message that could be neither printed nor kept is never answered DELIVERED.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"
#include "e2e/support/perch_fixtures.h"
#include "platform/utf8_path.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

TEST(Delivery, ASpoolTheListenerCannotReadIsReported) {
  Sandbox box;
  fs::create_directories(box.yavery() / "alice");
  std::ofstream(box.yavery() / "alice" / "spool.db") << "not a database, not at all";
  auto alice = listen(box, {"poll", "alice"});
  EXPECT_TRUE(alice->wait_err_line(contains("cannot take messages from the spool")))
      << alice->err();
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  alice->wait_exit();
}

TEST(Delivery, AMessageNeitherPrintedNorKeptIsNeverReportedDelivered) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  // The spool cannot be written (a folder stands in its place), and the reader goes away.
  fs::create_directories(box.yavery() / "alice" / "spool.db");
  alice->close_output();
  auto sent = run_yav(box, {"send", "alice", "bob"}, "nowhere to go");
  EXPECT_THAT(sent.out, testing::Not(StartsWith("DELIVERED")));
  EXPECT_NE(sent.exit_code, 0);
  const int status = alice->wait_exit();
  if (alice->err().find("could not keep") != std::string::npos) {
    EXPECT_NE(status, 0);
  }
}

void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::utf8_of(file).c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// A disk that fills up: the spool takes `room` more row writes, then none.
void fill_disk_after(const fs::path& spool, int room) {
  run_sql(spool, fmt::format(
                     "CREATE TABLE room (n INTEGER); INSERT INTO room VALUES ({});"
                     "CREATE TRIGGER no_room BEFORE UPDATE ON messages WHEN (SELECT n FROM room) "
                     "<= 0 BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                     "CREATE TRIGGER use_room AFTER UPDATE ON messages BEGIN "
                     "UPDATE room SET n = n - 1; END;",
                     room));
}

void make_room(const fs::path& spool) {
  run_sql(spool, "DROP TRIGGER no_room; DROP TRIGGER use_room; DROP TABLE room;");
}

std::size_t count_lines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A printed row whose mark fails would be printed again at every pass. A listener that owes
// a mark prints no further row until it is written (it says so once); nothing told SPOOLED is
// lost, and no row is printed more than twice.
TEST(Delivery, AFullDiskPrintsNoMessageInALoop) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"poll", "alice"}, {"poll", "alice", "listen", "--live"}}) {
    SCOPED_TRACE(args.back());
    Sandbox box;
    const fs::path spool = box.yavery() / "alice" / "spool.db";
    for (const char* body : {"first", "second"}) {
      EXPECT_THAT(send(box, "alice", "bob", body).out, StartsWith("SPOOLED:alice"));
    }
    fill_disk_after(spool, 1);  // the first mark fits, the second does not
    auto alice = listen(box, args, {{"QVL_TRACE", "1"}});
    ASSERT_TRUE(alice->wait_err_line(contains("cannot mark a delivered message"))) << alice->err();
    // Three more passes that found the disk still full.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(alice->wait_err_line(contains("still no mark"))) << alice->err();
    }
    EXPECT_EQ(count_lines(alice->out(), ">second</EVENT>"), 1u) << alice->out();
    EXPECT_EQ(count_lines(alice->err(), "cannot mark a delivered message"), 1u);
    make_room(spool);
    EXPECT_TRUE(delivered_or_spooled(send(box, "alice", "bob", "third"), "alice"));
    ASSERT_TRUE(alice->wait_out_line(contains(">third</EVENT>"))) << alice->out();
    for (const char* body : {">first</EVENT>", ">second</EVENT>", ">third</EVENT>"}) {
      EXPECT_EQ(count_lines(alice->out(), body), 1u) << alice->out();
    }
    // The last mark follows its line.
    EXPECT_TRUE(wait_until([&] { return waiting_rows(box.yavery() / "alice") == 0; }));
    alice->terminate();
    alice->wait_exit();
  }
}

// A one-shot listener (the wrapper's inner poll is one) is a new process each time: it ends
// with one error line, and the next one prints the row again only once the disk has room.
TEST(Delivery, AFullDiskEndsAOneShotListenerWithOneLine) {
  Sandbox box;
  const fs::path spool = box.yavery() / "alice" / "spool.db";
  for (const char* body : {"first", "second"}) {
    EXPECT_THAT(send(box, "alice", "bob", body).out, StartsWith("SPOOLED:alice"));
  }
  fill_disk_after(spool, 1);  // room for the check before printing, none for the mark
  std::string printed;
  for (int run = 0; run < 3; ++run) {
    auto once = run_yav(box, {"poll", "alice", "--once", "--timeout", "100"});
    EXPECT_EQ(once.exit_code, 3) << once.err;
    EXPECT_EQ(count_lines(once.err, "cannot mark a delivered message"), 1u) << once.err;
    printed += once.out;
  }
  EXPECT_EQ(count_lines(printed, ">first</EVENT>"), 1u) << printed;
  EXPECT_EQ(count_lines(printed, ">second</EVENT>"), 0u) << printed;
  make_room(spool);
  auto once = run_yav(box, {"poll", "alice", "--once", "--timeout", "100"});
  EXPECT_EQ(once.exit_code, 0) << once.err;
  printed += once.out;
  EXPECT_EQ(count_lines(printed, ">first</EVENT>"), 2u) << printed;
  EXPECT_EQ(count_lines(printed, ">second</EVENT>"), 1u) << printed;
  EXPECT_EQ(waiting_rows(box.yavery() / "alice"), 0);
}

}  // namespace
}  // namespace yav::e2e
