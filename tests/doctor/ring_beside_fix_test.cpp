// A ring waiting for its answer beside what may take its registry row: `doctor --fix` (each
// time the first ring of a fresh home, or a ring whose session names no id just now) keeps the
// row, a ring whose row was removed or left to an ended process registers again, and each
// ring prints its answer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "doctor/doctor.h"
#include "doctor/support/doctor_home.h"
#include "doctor/transport_checks.h"
#include "home/layout.h"
#include "platform/utf8_path.h"
#include "transport/commands.h"
#include "transport/delivery.h"
#include "transport/registry.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"

namespace yav::doctor::testing {
namespace {

using transport::testing::HelperProcess;
using transport::testing::wait_until;

// `ring bob alice` as the program runs it, its standard output written to the file named by
// its argument. Its own limit is far past any wait of the test: the answer, not the clock,
// ends it.
const transport::testing::HelperRegistration kRing(
    "ring", [](const transport::testing::HelperArgs& args) {
      ::testing::internal::CaptureStdout();
      std::istringstream question("question");
      const int status =
          transport::run_ring("bob", std::string("alice"), question, std::chrono::minutes(10));
      std::fflush(stdout);
      transport::testing::spit(platform::path_from_utf8(args.at(0)),
                               ::testing::internal::GetCapturedStdout());
      return status;
    });

// `ring bob` as the program runs it, its own id found from its session.
const transport::testing::HelperRegistration kSessionRing(
    "session-ring", [](const transport::testing::HelperArgs& args) {
      ::testing::internal::CaptureStdout();
      std::istringstream question("question");
      const int status =
          transport::run_ring("bob", std::nullopt, question, std::chrono::minutes(10));
      std::fflush(stdout);
      transport::testing::spit(platform::path_from_utf8(args.at(0)),
                               ::testing::internal::GetCapturedStdout());
      return status;
    });

using RingBesideFix = DoctorHome;

// The ring found its id from its session when it started; a look at that session that finds
// no id now (its record not readable, the walk up the process table cut short) cannot tell
// the ring from a stale row: the doctor keeps the row.
TEST_F(RingBesideFix, ARingWhoseSessionNamesNoIdNowKeepsItsRow) {
  Record record;
  record.session = "S-alice";
  const fs::path alice = perch("alice", record, true);
  env_.set("YAV_SESSION_ID", "S-alice");
  const fs::path out = scratch_.path() / "ring";
  HelperProcess ring("session-ring", {platform::utf8_of(out)}, {"ring", "bob"});
  const std::uint32_t pid = ring.pid();
  ASSERT_TRUE(wait_until([&] { return transport::lookup_pid("alice", yavery()) == pid; },
                         std::chrono::seconds(120)));
  fs::remove(home::ready_file_at(alice));

  const DiagResult fixed = check_registry(true);
  EXPECT_THAT(fixed.note, ::testing::HasSubstr("1 kept"));
  EXPECT_EQ(transport::lookup_pid("alice", yavery()), pid);

  ASSERT_TRUE(transport::deliver_body("alice", "bob", "the answer").has_value());
  EXPECT_EQ(ring.wait_for(std::chrono::seconds(120)), 0);
  EXPECT_THAT(transport::testing::slurp(out), ::testing::HasSubstr("the answer"));
}

// A waiting ring whose row is removed, or names a process that has ended, registers again,
// so its answer comes to it live.
TEST_F(RingBesideFix, ARingWhoseRowIsTakenRegistersAgainAndTakesItsAnswerLive) {
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"removed", "DELETE FROM agents WHERE id = 'alice'"},
      {"left to an ended process",
       fmt::format("UPDATE agents SET pid = {} WHERE id = 'alice'", dead_pid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = scratch_.path() / fmt::format("ring-{}", c.name);
    HelperProcess ring("ring", {platform::utf8_of(out)}, {"ring", "bob", "alice"});
    const std::uint32_t pid = ring.pid();
    auto own_row = [&] { return transport::lookup_pid("alice", yavery()) == pid; };
    ASSERT_TRUE(wait_until(own_row, std::chrono::seconds(120)));
    registry_sql(c.sql);
    ASSERT_FALSE(own_row());
    ASSERT_TRUE(wait_until(own_row, std::chrono::seconds(120)));

    auto sent = transport::deliver_body("alice", "bob", "answer " + std::string(c.name));
    ASSERT_TRUE(sent.has_value());
    EXPECT_NE(*sent, transport::DeliveryRoute::Spooled);
    EXPECT_EQ(ring.wait_for(std::chrono::seconds(120)), 0);
    EXPECT_THAT(transport::testing::slurp(out),
                ::testing::HasSubstr("answer " + std::string(c.name)));
  }
}

TEST_F(RingBesideFix, TheFirstRingOfAFreshHomeKeepsItsRowAndPrintsItsAnswer) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const fs::path home = scratch_.path() / fmt::format("home-{}", i);
    env_.set("QVL_HOME", platform::utf8_of(home));
    const fs::path yavery = home / "yavery";
    const fs::path out = scratch_.path() / fmt::format("ring-{}", i);
    HelperProcess ring("ring", {platform::utf8_of(out)}, {"ring", "bob", "alice"});
    // The doctor runs from the ring's start, through its registration, and once after it:
    // however far the ring has come at each run, its row stays.
    ::testing::internal::CaptureStderr();
    const std::uint32_t pid = ring.pid();
    const bool registered = wait_until(
        [&] {
          (void)doctor_result(true);
          return transport::lookup_pid("alice", yavery) == pid;
        },
        std::chrono::seconds(120));
    (void)doctor_result(true);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(registered);
    EXPECT_EQ(transport::lookup_pid("alice", yavery), pid);

    const std::string answer = fmt::format("answer {}", i);
    ASSERT_TRUE(transport::deliver_body("alice", "bob", answer).has_value());
    EXPECT_EQ(ring.wait_for(std::chrono::seconds(120)), 0);
    const std::string printed = transport::testing::slurp(out);
    EXPECT_THAT(printed, ::testing::HasSubstr(answer));
  }
}

}  // namespace
}  // namespace yav::doctor::testing
