#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "transport/commands.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::HomeTest;

// Runs until it is killed, playing no listener.
const testing::HelperRegistration kBystander("bystander", [](const testing::HelperArgs&) {
  for (;;) std::this_thread::sleep_for(1h);
  return 0;
});

using ListenerStopTest = HomeTest;

// A listener found at the start of a stop may end while the stop waits, and its pid go to
// another process: that process is neither asked to end nor killed.
TEST_F(ListenerStopTest, APidThatIsNoLongerTheListenerIsLeftAlone) {
  HelperProcess bystander("bystander");
  end_perch_listeners({{"alpha", bystander.pid()}});
  EXPECT_EQ(bystander.try_wait(), std::nullopt);
}

}  // namespace
}  // namespace yav::transport
