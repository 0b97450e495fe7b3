// A broken spool on the messaging road: a listener that cannot read its spool says so, and a
// message that could be neither printed nor kept is never answered DELIVERED.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"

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

}  // namespace
}  // namespace yav::e2e
