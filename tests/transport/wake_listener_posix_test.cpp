// The wake listener against a process of another user (POSIX: switching users).
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/socket.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"
#include "transport/wake_listener.h"
#include "transport/wire_frame.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using WakeListenerPosix = testing::HomeTest;

constexpr int kCannotSwitch = 77;

// Becomes user 65534 and sends a frame to the address given: 0 when a reset tells it, at
// whichever step it comes, that nothing was taken.
const testing::HelperRegistration kSendAsNobody(
    "send-as-nobody", [](const testing::HelperArgs& args) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        return kCannotSwitch;
      }
      auto reset = [](const platform::SocketError& e) { return !e.timed_out ? 0 : 2; };
      auto conn = platform::connect_tcp(args.at(0), 5s);
      if (!conn) return reset(conn.error());
      const auto until = platform::steady_now() + 30s;
      auto sent =
          platform::send_all(conn->get(), encode_frame(compose_payload("mallory", "obey")), until);
      if (sent) sent = platform::shutdown_write(conn->get());
      if (sent) sent = platform::wait_orderly_close(conn->get(), until);
      return sent ? 3 : reset(sent.error());
    });

// Another user's process never gets a frame taken: its connection is reset unread (so its
// sender knows), the refusal is logged, and this user's senders are served as before.
TEST_F(WakeListenerPosix, AnotherUsersFrameIsResetUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root; running as " << ::geteuid();
  auto listener = WakeListener::bind("alpha", 5000ms);
  ASSERT_TRUE(listener.has_value());
  const auto address = listener->address();
  HelperProcess other("send-as-nobody", {address});
  ::testing::internal::CaptureStderr();
  std::optional<int> status;
  const auto until = platform::steady_now() + 60s;
  while (!status && platform::steady_now() < until) {
    auto frame = listener->wait_frame(platform::steady_now() + 50ms);
    EXPECT_FALSE(frame.has_value()) << frame->payload();
    status = other.try_wait();
  }
  auto own = platform::connect_tcp(address, 2s);
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(platform::send_all(own->get(), encode_frame(compose_payload("", "own")),
                                 platform::steady_now() + 10s)
                  .has_value());
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 10s), "own\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (status == kCannotSwitch) GTEST_SKIP() << "user 65534 cannot be switched to here";
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("WARNING: alpha: refused a connection from a process of user 65534: only "
                     "user 0 may send here"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace yav::transport
