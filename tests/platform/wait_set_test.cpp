/*
 * Exercises a WaitSet over two connected socket pairs, one carrying data and one serving as an
 * interrupt. A quiet wait runs out its deadline, a byte sent makes the data entry readable, and a
 * byte on the stop pair fires the interrupt. A socket watched for failure alone is not reported
 * hung up when its peer closes in order.
 */
#include "platform/wait_set.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/socket.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;

TEST(WaitSet, ReportsInputHangUpAndInterruptsAndHonoursItsDeadline) {
  auto data = connected_pair();
  auto stop = connected_pair();
  ASSERT_TRUE(data && stop);
  const Interrupt interrupt{stop->first.get()};
  EXPECT_FALSE(interrupt.fired());
  EXPECT_FALSE(Interrupt{}.fired());

  WaitSet quiet;
  const auto entry = quiet.add(data->first.get());
  EXPECT_FALSE(quiet.add(Interrupt{}).has_value());  // an invalid interrupt is no entry
  const auto stop_entry = quiet.add(interrupt);
  ASSERT_TRUE(stop_entry);
  const auto deadline = steady_now() + 100ms;
  // Nothing has been sent yet, so wait reports 0 ready entries and returns only once the deadline
  // has passed.
  EXPECT_EQ(quiet.wait(deadline), 0);
  EXPECT_GE(steady_now(), deadline);
  EXPECT_EQ(quiet.seen(entry), kNotReady);

  ASSERT_TRUE(send_all(data->second.get(), "x", steady_now() + 5s));
  // One byte on the data pair makes exactly one entry ready, while the stop entry stays not ready.
  EXPECT_EQ(quiet.wait(steady_now() + 10s), 1);
  EXPECT_EQ(quiet.seen(entry), kReadable);
  EXPECT_EQ(quiet.seen(*stop_entry), kNotReady);

  ASSERT_TRUE(send_all(stop->second.get(), "!", steady_now() + 5s));
  EXPECT_TRUE(interrupt.fired());
  EXPECT_GE(quiet.wait(steady_now() + 10s), 1);
  EXPECT_NE(quiet.seen(*stop_entry), kNotReady);

  // Watched for its failure only, a socket whose peer closed in order is not hung up.
  char c;
  // Reads back the byte sent earlier, so the peer's orderly close is all that remains for the
  // failure-only watch.
  ASSERT_EQ(receive_now(data->first.get(), &c, 1).end, Received::End::Data);
  WaitSet failures;
  const auto only_failure = failures.add(data->first.get(), /*for_input=*/false);
  ASSERT_TRUE(shutdown_write(data->second.get()));
  (void)failures.wait(steady_now() + 200ms);
  EXPECT_EQ(failures.seen(only_failure) & kHangUp, 0u);
  // The close is still there to read afterwards, so the wait did not mistake it for a hang-up.
  EXPECT_EQ(receive_now(data->first.get(), &c, 1).end, Received::End::Closed);
}

}  // namespace
}  // namespace yav::platform
