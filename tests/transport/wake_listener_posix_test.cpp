// The wake listener against a process of another user (POSIX: switching users), and out of
// file descriptors (POSIX: the process's limit).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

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

// A listener with no descriptor left to ask whose its sender's socket is refuses the frame
// unread and says that descriptors ran out, not that the sender is another user's.
TEST_F(WakeListenerPosix, AListenerOutOfDescriptorsSaysSoWhenItRefuses) {
  auto listener = WakeListener::bind("alpha", 5000ms);
  ASSERT_TRUE(listener.has_value());
  auto conn = platform::connect_tcp(listener->address(), 5s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(platform::send_all(conn->get(), encode_frame(compose_payload("", "own")),
                                 platform::steady_now() + 10s)
                  .has_value());
  ::testing::internal::CaptureStderr();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor but one taken, under a low limit: the accept takes the last one.
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) held.push_back(fd);
  const int full = errno;
  if (!held.empty()) {
    ::close(held.back());
    held.pop_back();
  }
  const auto frame = listener->accept_blocking_until(platform::steady_now() + 500ms);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(full, EMFILE);
  EXPECT_EQ(frame, std::nullopt);
  EXPECT_NE(err.find("WARNING: alpha: refused a connection: file descriptors ran out, so the "
                     "sender's user could not be checked (socket(NETLINK_SOCK_DIAG): Too many "
                     "open files); its sender keeps the message"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace yav::transport
