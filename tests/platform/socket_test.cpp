#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/process.h"
#include "platform/support/socket_support.h"
#include "platform/wait_set.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::accept_or_die;
using testing::listen_or_die;

/// Waits until `peer_reset` says so, for at most 30 s (the reset crosses the loopback on its
/// own time).
bool wait_until_reset(NativeSocket socket) {
  const auto deadline = Clock::now() + 30s;
  while (!peer_reset(socket)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Socket, RoundTripOfALargeMessage) {
  auto listener = listen_or_die();
  EXPECT_NE(listener.port(), 0);
  EXPECT_EQ(listener.address(), "127.0.0.1:" + std::to_string(listener.port()));

  auto client = connect_tcp(listener.address(), 5s);
  ASSERT_TRUE(client) << client.error().message;
  auto server = accept_or_die(listener);

  // Larger than the socket buffers, so sender and reader must take turns.
  std::string message(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  tl::expected<void, SocketError> sent;
  std::thread sender([&] { sent = send_all(client->get(), message, Clock::now() + 30s); });
  auto received = recv_exact(server.get(), message.size(), Clock::now() + 30s);
  sender.join();
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_TRUE(*received == message);
  EXPECT_EQ(recv_exact(server.get(), 0, Clock::now()).value_or("x"), "");
}

TEST(Socket, AcceptWaitsOnlyAsLongAsAsked) {
  auto listener = listen_or_die();
  auto none = listener.accept_for(50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto now = listener.accept_now();
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);

  auto client = connect_tcp(listener.address(), 5s);
  ASSERT_TRUE(client);
  // A queued connection is taken even with no time to wait.
  std::optional<UniqueSocket> queued;
  for (auto deadline = Clock::now() + 10s; !queued && Clock::now() < deadline;) {
    auto taken = listener.accept_for(0ms);
    ASSERT_TRUE(taken);
    if (*taken) queued = std::move(**taken);
  }
  ASSERT_TRUE(queued);
}

TEST(Socket, ConnectFailsOnAClosedPortAndOnBadAddresses) {
  std::string closed;
  {
    auto listener = listen_or_die();
    closed = listener.address();
  }
  auto refused = connect_tcp(closed, 5s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_EQ(refused.error().code, ECONNREFUSED);

  for (const char* bad :
       {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:+80",
        "127.0.0.1:8o", "localhost:80", "127.0.0.1:0000080", ":80"}) {
    SCOPED_TRACE(bad);
    auto result = connect_tcp(bad, 1s);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().timed_out);
  }
}

TEST(Socket, OnlyLoopbackAddressesCountAsLoopback) {
  for (const char* local : {"127.0.0.1:80", "127.255.3.9:65535", "127.0.0.2:1"}) {
    EXPECT_TRUE(is_loopback_address(local)) << local;
  }
  for (const char* other : {"10.0.0.1:80", "0.0.0.0:80", "128.0.0.1:80", "126.255.255.255:80",
                            "192.168.1.1:22", "8.8.8.8:53", "127.0.0.1:0", "127.0.0.1",
                            "localhost:80", "[::1]:80", "::ffff:10.0.0.1:80", ""}) {
    EXPECT_FALSE(is_loopback_address(other)) << other;
  }
}

TEST(Socket, HalfAFrameTimesOutAtTheDeadlineAndAnEarlyCloseIsAnError) {
  auto listener = listen_or_die();
  auto client = connect_tcp(listener.address(), 5s);
  ASSERT_TRUE(client);
  auto server = accept_or_die(listener);
  ASSERT_TRUE(send_all(client->get(), "ab", Clock::now() + 5s));

  auto deadline = Clock::now() + 200ms;
  auto stalled = recv_exact(server.get(), 4, deadline);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().timed_out);
  EXPECT_GE(Clock::now(), deadline);

  ASSERT_TRUE(send_all(client->get(), "cd", Clock::now() + 5s));
  EXPECT_EQ(recv_exact(server.get(), 2, Clock::now() + 5s).value_or(""), "cd");
  ASSERT_TRUE(send_all(client->get(), "e", Clock::now() + 5s));
  client->reset();
  auto closed = recv_exact(server.get(), 4, Clock::now() + 5s);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().timed_out);
}

// How the peer ended a connection, as every reading of it must tell: a reset (also one that
// comes after data we have not read, or after our own close of our half, or from a close
// that left our data unread) is never an orderly close, and an orderly close never a reset.
TEST(Socket, EveryReadingTellsAResetFromAnOrderlyClose) {
  struct End {
    const char* name;
    bool peer_sends = false;   // the peer sends a byte first, left unread by us
    bool we_shut = false;      // we close our sending half first, as a listener does
    bool ours_unread = false;  // we send a byte the peer never reads, and it closes plainly
    bool reset = false;
  };
  const End ends[] = {
      {"orderly close", false, false, false, false},
      {"orderly close after data", true, false, false, false},
      {"orderly close after ours", false, true, false, false},
      {"reset", false, false, false, true},
      {"reset after data", true, false, false, true},
      {"reset after our close", false, true, false, true},
      {"close with our data unread", false, false, true, true},
  };
  enum class Reading { OrderlyCloseWait, ReceiveNow, RecvExact, PeerReset, WaitSet };
  const Reading readings[] = {Reading::OrderlyCloseWait, Reading::ReceiveNow, Reading::RecvExact,
                              Reading::PeerReset, Reading::WaitSet};
  for (const End& end : ends) {
    for (const Reading reading : readings) {
      // Whether the peer reset only says anything while our half is open (afterwards the
      // connection is down either way).
      if (end.we_shut && (reading == Reading::PeerReset || reading == Reading::WaitSet)) continue;
      SCOPED_TRACE(::testing::Message() << end.name << ", reading " << static_cast<int>(reading));
      auto listener = listen_or_die();
      auto peer = connect_tcp(listener.address(), 5s);
      ASSERT_TRUE(peer);
      auto ours = accept_or_die(listener);
      if (end.we_shut) {
        ASSERT_TRUE(shutdown_write(ours.get()));
        ASSERT_FALSE(recv_exact(peer->get(), 1, Clock::now() + 30s));  // our close arrived
      }
      if (end.peer_sends) {
        ASSERT_TRUE(send_all(peer->get(), "p", Clock::now() + 5s));
      }
      if (end.ours_unread) {
        ASSERT_TRUE(send_all(ours.get(), "o", Clock::now() + 5s));
        // Arrived at the peer, not read by it.
        WaitSet arrived;
        arrived.add(peer->get());
        ASSERT_EQ(arrived.wait(Clock::now() + 30s), 1);
      }
      if (end.reset && !end.ours_unread) {
        close_with_reset(std::move(*peer));
      } else {
        if (!end.ours_unread) {
          ASSERT_TRUE(shutdown_write(peer->get()));
        }
        peer->reset();
      }
      const auto deadline = Clock::now() + 30s;
      switch (reading) {
        case Reading::OrderlyCloseWait: {
          auto closed = wait_orderly_close(ours.get(), deadline);
          EXPECT_EQ(closed.has_value(), !end.reset) << (closed ? "" : closed.error().message);
          if (!closed) {
            EXPECT_FALSE(closed.error().timed_out);
          }
          break;
        }
        case Reading::ReceiveNow: {
          Received r;
          char buffer[8];
          do {
            r = receive_now(ours.get(), buffer, sizeof buffer);
            if (r.end == Received::End::WouldBlock) {
              WaitSet more;
              more.add(ours.get());
              ASSERT_EQ(more.wait(deadline), 1);
            }
          } while (r.end == Received::End::Data || r.end == Received::End::WouldBlock);
          EXPECT_EQ(r.end, end.reset ? Received::End::Failed : Received::End::Closed);
          break;
        }
        case Reading::RecvExact: {
          auto got = recv_exact(ours.get(), end.peer_sends ? 2 : 1, deadline);
          ASSERT_FALSE(got);
          EXPECT_FALSE(got.error().timed_out);
          EXPECT_EQ(got.error().code != 0, end.reset) << got.error().message;
          break;
        }
        case Reading::PeerReset: {
          if (end.reset) {
            // The peer's byte stays unread: a reset behind it is seen all the same.
            EXPECT_TRUE(wait_until_reset(ours.get()));
          } else {
            ASSERT_TRUE(wait_orderly_close(ours.get(), deadline));
            EXPECT_FALSE(peer_reset(ours.get()));
          }
          break;
        }
        case Reading::WaitSet: {
          WaitSet set;
          set.add(ours.get(), /*for_input=*/!end.reset);
          ASSERT_EQ(set.wait(deadline), 1);
          EXPECT_EQ((set.seen(0) & kHangUp) != 0, end.reset);
          break;
        }
      }
    }
  }
}

TEST(Socket, SendToAStalledOrClosedPeerFailsWithoutASignal) {
  auto listener = listen_or_die();
  auto client = connect_tcp(listener.address(), 5s);
  ASSERT_TRUE(client);
  auto server = accept_or_die(listener);

  // Nobody reads: the buffers fill and the deadline ends the send.
  auto stalled = send_all(client->get(), std::string(64 * 1024 * 1024, 'x'), Clock::now() + 200ms);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().timed_out);

  // The peer is gone: an error, never SIGPIPE (which would end this test process).
  server.reset();
  tl::expected<void, SocketError> result;
  for (int i = 0; i < 100 && result; ++i) {
    result = send_all(client->get(), std::string(64 * 1024, 'y'), Clock::now() + 1s);
  }
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().timed_out);
}

// Of a connection in use the system either names the owner or says that it keeps none to
// name (wine); a question that failed is never taken for the latter.
TEST(Socket, APeerUserIsNamedOrTheSystemSaysItKeepsNone) {
  auto listener = listen_or_die();
  auto client = connect_tcp(listener.address(), 5s);
  ASSERT_TRUE(client);
  auto server = accept_or_die(listener);
  auto owner = loopback_peer_user(client->get());
  if (owner) {
    EXPECT_EQ(*owner, current_user());
  } else {
    EXPECT_TRUE(owner.error().names_no_owner) << owner.error().message;
    EXPECT_FALSE(owner.error().peer_gone);
  }
  {
    PeerUserQuestionFails fails(SocketError{"socket(NETLINK_SOCK_DIAG): refused", EMFILE, false});
    auto failed = loopback_peer_user(client->get());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EMFILE);
    EXPECT_FALSE(failed.error().names_no_owner);
  }
  EXPECT_EQ(loopback_peer_user(client->get()).has_value(), owner.has_value());
}

TEST(Socket, PeerUserIsTheOwnerOfThePeersSocketWhileItIsHeld) {
  auto listener = listen_or_die();
  auto client = connect_tcp(listener.address(), 5s);
  ASSERT_TRUE(client);
  // Seen from the connecting end before the listener takes the connection: the connection
  // waits in the listener's queue, so it is the listener's.
  auto queued = loopback_peer_user(client->get());
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ(*queued, current_user());
  auto server = accept_or_die(listener);
  auto accepted = loopback_peer_user(client->get());
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, current_user());
  auto own = loopback_peer_user(server.get());
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(*own, current_user());

  // Closed, the peer's socket no longer has an owner to tell.
  client->reset();
  auto closed = loopback_peer_user(server.get());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().peer_gone) << closed.error().message;

  // A listener that closes with the connection still in its queue takes it along: the
  // connecting end is left with no peer to name.
  auto second = listen_or_die();
  auto orphan = connect_tcp(second.address(), 5s);
  ASSERT_TRUE(orphan);
  { TcpListener gone = std::move(second); }
  EXPECT_FALSE(loopback_peer_user(orphan->get()));
}

}  // namespace
}  // namespace yav::platform
