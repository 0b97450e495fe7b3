// Ids on a file system that ignores case and keeps device names: no id reaches a perch that
// is not its own, and a device name is refused as a new id before anything is made of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"

namespace yav::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PerchNames, AnIdSpeltOtherwiseThanAnExistingPerchIsRefused) {
  Sandbox box;
  ASSERT_THAT(send(box, "alice", "bob", "for alice").out, StartsWith("SPOOLED:alice"));
  for (const char* other : {"Alice", "ALICE"}) {
    SCOPED_TRACE(other);
    auto refused = send(box, other, "bob", "for another");
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.err, HasSubstr("ignores case"));
    EXPECT_THAT(refused.err, HasSubstr("'alice'"));
  }
  // The perch holds its own message only.
  auto alice = listen(box, {"poll", "alice"});
  EXPECT_TRUE(alice->wait_out_line(
      [](const std::string& line) { return line == msg_line("bob", "for alice"); }))
      << alice->out();
  EXPECT_THAT(alice->out(), ::testing::Not(HasSubstr("for another")));
}

TEST(PerchNames, EveryDeviceNameIsRefusedAsANewId) {
  Sandbox box;
  for (std::string device : {"CON", "PRN", "AUX", "NUL", "con", "Nul", "aUx", "prn"}) {
    SCOPED_TRACE(device);
    auto refused = send(box, device, "bob", "to a device");
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.err, HasSubstr("keeps that name for a device"));
  }
  for (const char* port : {"COM", "LPT", "com", "Lpt"}) {
    for (char digit = '1'; digit <= '9'; ++digit) {
      const std::string device = std::string(port) + digit;
      SCOPED_TRACE(device);
      auto refused = send(box, device, "bob", "to a device");
      EXPECT_NE(refused.exit_code, 0);
      EXPECT_THAT(refused.err, HasSubstr("keeps that name for a device"));
    }
  }
  // Names that only begin like a device are ids like any other.
  for (const char* id : {"CONSOLE", "COM10", "LPT0", "nul_x", "aux-1"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(send(box, id, "bob", "hello").out, StartsWith("SPOOLED:"));
  }
}

// A message without a sender to an id that could be no perch hears the refusal alone.
TEST(PerchNames, ASendWithoutASenderToADeviceNameHearsOnlyTheRefusal) {
  Sandbox box;
  auto refused = run_yav(box, {"send", "CON"}, "hello");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("INVALID_ID:refusing 'CON' as a new id", 0), 0u) << refused.err;
  EXPECT_THAT(refused.err, ::testing::Not(HasSubstr("cannot reply")));
}

// An alarm fires in the listener of its id's perch: an id that could be no new perch is
// refused, and no alarm file is written.
TEST(PerchNames, AnAlarmForAnIdThatCouldBeNoNewPerchIsRefused) {
  Sandbox box;
  ASSERT_THAT(send(box, "Alice", "bob", "for Alice").out, StartsWith("SPOOLED:Alice"));
  struct Case {
    const char* id;
    const char* refusal;
  };
  for (const Case& c : {Case{"alice", "ignores case"}, Case{"ALICE", "ignores case"},
                        Case{"CON", "keeps that name for a device"},
                        Case{"com1", "keeps that name for a device"}}) {
    SCOPED_TRACE(c.id);
    auto refused = run_yav(box, {"new-alarm", c.id, "+5m", "stand", "up"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, StartsWith("NEW-ALARM-INVALID: refusing '" + std::string(c.id)));
    EXPECT_THAT(refused.err, HasSubstr(c.refusal));
  }
  EXPECT_TRUE(std::filesystem::is_empty(box.home() / "pulses"));
  // The perch's own id, and one that is no other's, are set as before.
  EXPECT_THAT(run_yav(box, {"new-alarm", "Alice", "+5m", "stand", "up"}).out,
              StartsWith("ALARM_SET:Alice"));
  EXPECT_THAT(run_yav(box, {"new-alarm", "CONSOLE", "+5m", "stand", "up"}).out,
              StartsWith("ALARM_SET:CONSOLE"));
}

}  // namespace
}  // namespace yav::e2e
