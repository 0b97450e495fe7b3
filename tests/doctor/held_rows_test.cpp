// A message its sender stored as held for a listener that then died (a row with delivered = 2
// and its hold in `held_frames`) is a message still waiting: every doctor check that keeps a
// folder for what waits in it, under --fix too, and cleanup-session keep it, and the next
// reader shows it once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "doctor/home_checks.h"
#include "doctor/leftover_checks.h"
#include "doctor/session_cleanup.h"
#include "doctor/support/doctor_home.h"
#include "doctor/transport_checks.h"
#include "platform/utf8_path.h"
#include "transport/frame_settlement.h"
#include "transport/poll_listener.h"
#include "transport/spool.h"
#include "transport/sqlite_db.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"

namespace yav::doctor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kBody = "the answer nobody confirmed";

// `poll <id> --once` as the program runs it, its lines written to the file named second.
const transport::testing::HelperRegistration kPollOnce(
    "poll-once", [](const transport::testing::HelperArgs& args) {
      transport::PollOptions options;
      options.id = args.at(0);
      options.once = true;
      options.timeout_ms = 50;
      std::FILE* out = std::tmpfile();
      if (out == nullptr) return 3;
      const int status = transport::run_poll(options, nullptr, out);
      std::string printed;
      std::rewind(out);
      for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
        printed.push_back(static_cast<char>(c));
      std::fclose(out);
      transport::testing::spit(platform::path_from_utf8(args.at(1)), printed);
      return status;
    });

std::int64_t count(const fs::path& perch, const char* sql) {
  auto db = transport::Database::open(perch / "spool.db", /*create=*/false, 5000);
  if (!db) return -1;
  auto st = db->prepare(sql);
  if (!st) return -1;
  auto row = st->step();
  return row && *row ? st->column_int64(0) : -1;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HeldRows : public DoctorHome {
 protected:
  // A held row as a sender leaves it when its listener never settled the frame, held by a
  // listener that has died since.
  void hold(const fs::path& perch) {
    fs::create_directories(perch);
    ASSERT_EQ(
        transport::settle_frame_at(perch, "4000:5000:00000000000000aa", transport::ClaimsFound{},
                                   dead_pid(), true, "alice", kBody),
        transport::FrameSettled::Held);
  }

  // What `poll <id> --once` prints.
  std::string poll_once(const std::string& id) {
    const fs::path out = scratch_.path() / ("poll-" + id);
    transport::testing::HelperProcess poll("poll-once", {id, platform::utf8_of(out)},
                                           {"poll", id, "--once"});
    EXPECT_EQ(poll.wait_for(std::chrono::seconds(120)), 0) << id;
    return transport::testing::slurp(out);
  }
};

Record record(std::string pid, std::string state, std::optional<std::string> parent = {}) {
  Record r;
  r.pid = std::move(pid);
  r.state = std::move(state);
  r.parent_id = std::move(parent);
  return r;
}

std::string details(const std::vector<DiagResult>& rows) {
  std::string out;
  for (const auto& row : rows) out += row.name + ": " + row.detail + "\n";
  return out;
}

// Each check beside a held row of a dead listener, once without --fix and once with it: the
// folder and its row stay, nothing says no message waits, and the next reader shows the
// message once.
TEST_F(HeldRows, EveryCheckThatKeepsWhatWaitsKeepsAHeldRow) {
  const auto old = std::chrono::seconds(120);
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    const char* what;
    std::function<fs::path()> plant;  ///< the folder whose spool holds the row
    std::function<std::string(bool fix)> run;
    std::optional<std::string> poll_id;  ///< whose `poll --once` reads that folder; else a drain
  };
  const Case cases[] = {
      {"a folder of only a spool, for an id without a perch",
       [&] {
         hold(yavery() / "erin");
         return yavery() / "erin";
       },
       [](bool fix) { return details(check_orphan_dirs(fix)); }, "erin"},
      {"a top-level folder without a record",
       [&] {
         const fs::path dir = perch("broken", std::nullopt, true);
         hold(dir);
         return dir;
       },
       [](bool fix) { return details(check_orphan_dirs(fix)); }, "broken"},
      {"a flat copy of a nested perch",
       [&] {
         perch("baz", record("0", "listener"));
         perch("baz/nested/baz-psyche", record("0", "psyche", "baz"));
         const fs::path dir = perch("baz-psyche", record(dead, "psyche", "baz"));
         hold(dir);
         return dir;
       },
       [](bool fix) { return details(check_flat_nested_duplicates(fix)); }, std::nullopt},
      {"a worker whose session ended",
       [&] {
         perch("done", record(dead, "listener"));
         const fs::path dir = perch("done/nested/done-w2", record("0", "working", "done"));
         hold(dir);
         return dir;
       },
       [](bool fix) { return details({check_orphan_workers(fix)}); }, "done-w2"},
      {"a working perch of an ended session",
       [&] {
         Record r = record(dead, "working");
         r.session = "S";
         const fs::path dir = perch("work", r, true);
         hold(dir);
         return dir;
       },
       [](bool) {
         ::testing::internal::CaptureStderr();
         cleanup_session("S", CleanupOptions{});
         return ::testing::internal::GetCapturedStderr();
       },
       "work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(yavery());
    fs::create_directories(yavery());
    const fs::path dir = c.plant();
    for (bool fix : {false, true}) {
      // Past the grace for folders without a record, as a later run would find it.
      age(dir, old);
      const std::string said = c.run(fix);
      EXPECT_THAT(said, Not(HasSubstr("no message waits"))) << "fix " << fix;
      EXPECT_THAT(said, Not(HasSubstr("auto-cleaned"))) << "fix " << fix;
      EXPECT_THAT(said, Not(HasSubstr("removed 1"))) << "fix " << fix;
      EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages WHERE delivered <> 1"), 1)
          << "fix " << fix << "\n"
          << said;
    }
    // With the row gone a one-shot listener would wait for a message that never comes.
    if (count(dir, "SELECT COUNT(*) FROM messages") != 1) continue;
    if (c.poll_id) {
      EXPECT_EQ(occurrences(poll_once(*c.poll_id), kBody), 1u);
    } else {
      auto drained = transport::drain_all_at(dir);
      ASSERT_TRUE(drained.has_value());
      EXPECT_EQ(drained->size(), 1u);
      for (const auto& text : *drained) EXPECT_THAT(text, HasSubstr(kBody));
    }
    // Shown once: nothing is left for another reader.
    EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages WHERE delivered <> 1"), 0);
    EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 1);
  }
}

// The left-over spool's own row names the held message as one that waits, with how to read
// it; under --fix the row of the dead listener waits again, as a reader would make it.
TEST_F(HeldRows, AHeldMessageForAnIdWithoutAPerchIsNamedAndFixLetsItWait) {
  hold(yavery() / "erin");
  age(yavery() / "erin", std::chrono::seconds(120));
  EXPECT_THAT(details(check_orphan_dirs(false)),
              HasSubstr("messages:erin: 1 message(s) wait for erin, which has no perch -- kept"));
  EXPECT_EQ(count(yavery() / "erin", "SELECT COUNT(*) FROM messages WHERE delivered = 2"), 1);
  EXPECT_THAT(details(check_orphan_dirs(true)),
              HasSubstr("messages:erin: 1 message(s) wait for erin, which has no perch -- kept"));
  EXPECT_EQ(count(yavery() / "erin", "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 1);
  EXPECT_EQ(count(yavery() / "erin", "SELECT COUNT(*) FROM held_frames"), 0);
}

// A spool past its limits offers to remove only delivered rows: an old held row is neither
// offered nor removed.
TEST_F(HeldRows, AnOldHeldRowIsNoDeliveredRowForTheSpoolLimits) {
  const fs::path dir = perch("full", record("0", "listener"));
  spool(dir, std::vector<PlantedRow>(100, PlantedRow{"x", true, 0}));
  hold(dir);
  {
    auto db = transport::Database::open(dir / "spool.db", /*create=*/false, 5000);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("UPDATE messages SET created_at = 0 WHERE delivered = 2").has_value());
  }
  for (bool fix : {false, true}) {
    EXPECT_EQ(details(check_spool_capacity(fix)),
              "spool:full: 101 messages, 0KB -- consider draining\n")
        << "fix " << fix;
  }
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM messages WHERE delivered = 2"), 1);
}

}  // namespace
}  // namespace yav::doctor::testing
