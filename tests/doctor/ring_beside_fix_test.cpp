// `doctor --fix` beside a ring that starts and waits for its answer, each time the first ring
// of a fresh home: the ring's registry row is its listener's and stays, and the ring prints
// the answer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "doctor/doctor.h"
#include "doctor/support/doctor_home.h"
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

using RingBesideFix = DoctorHome;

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
