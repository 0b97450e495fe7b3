// Ids keep their case, and Windows' device names are ids like any other here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"

namespace yav::e2e {
namespace {

using ::testing::StartsWith;

TEST(PerchNames, IdsOfAnotherCaseAndDeviceNamesAreIdsOfTheirOwn) {
  Sandbox box;
  for (const char* id : {"alice", "Alice", "CON", "nul", "COM1"}) {
    SCOPED_TRACE(id);
    auto sent = send(box, id, "bob", std::string("for ") + id);
    EXPECT_THAT(sent.out, StartsWith(std::string("SPOOLED:") + id)) << sent.err;
  }
  auto alice = listen(box, {"poll", "Alice"});
  EXPECT_TRUE(alice->wait_out_line(
      [](const std::string& line) { return line == msg_line("bob", "for Alice"); }))
      << alice->out();
  EXPECT_EQ(alice->out().find("for alice"), std::string::npos);
}

}  // namespace
}  // namespace yav::e2e
