// What only the POSIX sockets show: descriptors closed on exec, and the peer's user when
// it is another user or no TCP connection at all.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/support/socket_support.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;

using testing::accept_or_die;
using testing::listen_or_die;

void expect_cloexec_and_blocking(int fd) {
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST(Socket, EverySocketIsClosedOnExecAndConnectionsBlock) {
  auto listener = listen_or_die();
  EXPECT_TRUE(::fcntl(listener.socket(), F_GETFD) & FD_CLOEXEC);
  auto client = connect_tcp(listener.address(), 5s);
  ASSERT_TRUE(client) << client.error().message;
  expect_cloexec_and_blocking(client->get());
  auto server = accept_or_die(listener);
  expect_cloexec_and_blocking(server.get());
  auto pair = connected_pair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(::fcntl(pair->first.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pair->second.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(Socket, PeerUserOfAUnixSocketIsAnError) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(loopback_peer_user(pair->first.get()));
}

TEST(Socket, PeerUserOfAnotherUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root; running as " << ::geteuid();
  auto listener = listen_or_die();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string address = listener.address();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // 'u' when the user could not be switched (an unmapped id in a user namespace).
    char status = 'u';
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      auto conn = connect_tcp(address, 5s);
      status = conn ? 'c' : 'f';
      (void)!::write(ready[1], &status, 1);
      char c;
      (void)!::read(done[0], &c, 1);  // the connection is held until the parent has looked
      ::_exit(0);
    }
    (void)!::write(ready[1], &status, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  if (status == 'u') {
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "user 65534 cannot be switched to here (a user namespace?)";
  }
  ASSERT_EQ(status, 'c');
  auto server = accept_or_die(listener);
  auto uid = loopback_peer_user(server.get());
  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(uid) << uid.error().message;
  EXPECT_EQ(*uid, "65534");
}

// A connection that waits in the queue of another user's listener, not yet taken, is that
// user's: a sender asks this right after its connect, before it writes a byte.
TEST(Socket, PeerUserOfAConnectionNotYetAcceptedIsItsListenersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root; running as " << ::geteuid();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // The port, or 0 when the user could not be switched (an unmapped id in a user namespace).
    std::uint16_t port = 0;
    std::optional<TcpListener> listener;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      if (auto bound = TcpListener::bind_loopback()) {
        listener.emplace(std::move(*bound));
        port = listener->port();
      }
    }
    (void)!::write(ready[1], &port, sizeof port);
    char c;
    (void)!::read(done[0], &c, 1);  // never accepts; listens until the parent has looked
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  if (port == 0) {
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "user 65534 cannot be switched to here (a user namespace?)";
  }
  auto client = connect_tcp("127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_TRUE(client) << client.error().message;
  auto uid = loopback_peer_user(client->get());
  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(uid) << uid.error().message;
  EXPECT_EQ(*uid, "65534");
}

}  // namespace
}  // namespace yav::platform
