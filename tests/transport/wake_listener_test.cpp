#include "transport/wake_listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/perch_record.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "transport/registry.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"
#include "transport/wire_frame.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::HomeTest;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string header(std::uint32_t n) {
  return bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF),
                static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
}

/// The payloads of every queued frame, each acknowledged.
std::vector<std::string> take_queued(WakeListener& listener,
                                     std::chrono::milliseconds quiet = kQueuedQuietTime) {
  std::vector<std::string> out;
  listener.take_queued(
      [&](ReceivedFrame& frame) {
        out.push_back(frame.payload());
        frame.acknowledge();
      },
      quiet);
  return out;
}

/// Connects to `address` and sends `raw` as it is. The connection is kept open, as a
/// sender keeps it while it waits to learn whether its frame was taken (the listener
/// refuses a peer whose socket is closed: its owner can no longer be told).
[[nodiscard]] platform::UniqueSocket send_raw(const std::string& address, const std::string& raw) {
  auto conn = platform::connect_tcp(address, 2s);
  EXPECT_TRUE(conn.has_value());
  if (!conn) return {};
  EXPECT_TRUE(platform::send_all(conn->get(), raw, platform::steady_now() + 10s).has_value());
  return std::move(*conn);
}

/// `send_raw`, then waits until the listener has taken or refused the frame.
void send_raw_and_wait(const std::string& address, const std::string& raw) {
  auto conn = send_raw(address, raw);
  if (conn) (void)platform::wait_orderly_close(conn.get(), platform::steady_now() + 30s);
}

TEST(WireFrame, WriterComposesTheFrameBytes) {
  EXPECT_EQ(encode_frame(compose_payload("alpha", "hi")),
            bytes({0, 0, 0, 0x16}) + "__REPLY_TO__:alpha\nhi\n");
  EXPECT_EQ(encode_frame(compose_payload("", "hi")), bytes({0, 0, 0, 3}) + "hi\n");
  EXPECT_EQ(payload_size("alpha", "hi"), 22u);
  EXPECT_EQ(payload_size("", ""), 1u);
}

TEST(WireFrame, WriterRefusesAnOversizedPayloadBeforeSending) {
  auto pair = platform::connected_pair();
  ASSERT_TRUE(pair.has_value());
  auto& [a, b] = *pair;
  auto r =
      write_frame(a.get(), "", std::string(kMaxFramePayload, 'x'), platform::steady_now() + 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FrameError::Kind::TooLarge);
  EXPECT_EQ(r.error().message, "Message too large: 16777217 bytes");
  char c;
  EXPECT_EQ(platform::receive_now(b.get(), &c, 1).end,
            platform::Received::End::WouldBlock);  // nothing was sent
}

TEST(WireFrame, ReaderChecksLengthAndText) {
  struct Case {
    std::string raw;
    bool close_after;
    std::optional<std::string> payload;
    FrameError::Kind kind;
  };
  const std::vector<Case> cases = {
      {header(0), true, "", {}},
      {header(3) + "hi\n", true, "hi\n", {}},
      {header(2) + "\xC3\x28", true, std::nullopt, FrameError::Kind::InvalidUtf8},
      {header(kMaxFramePayload + 1), false, std::nullopt, FrameError::Kind::TooLarge},
      {bytes({0, 0}), true, std::nullopt, FrameError::Kind::Closed},
      {header(10) + "short", true, std::nullopt, FrameError::Kind::Closed},
      // A peer that stalls mid-frame is dropped at the deadline.
      {bytes({0, 0}), false, std::nullopt, FrameError::Kind::TimedOut},
  };
  for (const auto& c : cases) {
    auto pair = platform::connected_pair();
    ASSERT_TRUE(pair.has_value());
    auto& [reader, writer] = *pair;
    ASSERT_TRUE(platform::send_all(writer.get(), c.raw, platform::steady_now() + 10s).has_value());
    if (c.close_after) writer.reset();
    auto got = read_frame(reader.get(), platform::steady_now() + 200ms);
    if (c.payload) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.payload);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    }
  }
}

class WakeListenerTest : public HomeTest {
 protected:
  fs::path info() const { return yavery() / "alpha" / "info.json"; }
  std::string record(const std::string& pid) const {
    return R"({"yav_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":)" + pid +
           R"(,"session_id":"sid","state":"live","parent_pid":77,"cwd":"/w"})";
  }
};

TEST_F(WakeListenerTest, BindRegistersAndFramesArriveOnePerWait) {
  auto listener = WakeListener::bind("alpha", 250ms);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  EXPECT_EQ(listener->accept_timeout_ms(), 250u);
  EXPECT_EQ(lookup_address("alpha", yavery()), listener->address());
  EXPECT_EQ(lookup_pid("alpha", yavery()), platform::current_pid());

  // Nothing waiting: the wait returns nothing, also with a deadline already passed.
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 50ms), std::nullopt);
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() - 50ms), std::nullopt);

  auto one = send_raw(listener->address(), encode_frame(compose_payload("beta", "one")));
  auto two = send_raw(listener->address(), encode_frame(compose_payload("", "two")));
  // A connection already queued is taken even past the deadline.
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() - 1s),
            "__REPLY_TO__:beta\none\n");
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 5s), "two\n");
}

TEST_F(WakeListenerTest, FramesAtTheLimitsThroughARealSocket) {
  auto listener = WakeListener::bind("alpha", 5000ms);
  ASSERT_TRUE(listener.has_value());
  struct Case {
    std::string raw;
    std::optional<std::string> payload;
  };
  std::string biggest(kMaxFramePayload, 'b');
  std::vector<Case> cases = {
      {header(0), ""},
      {header(kMaxFramePayload) + biggest, biggest},
      {header(kMaxFramePayload + 1) + "x", std::nullopt},
      {header(3) + "\xFF\xFE\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A frame is given a time of its own to come whole, and a loaded machine may not bring
    // 16 MiB through a socket within it: a frame that should be taken is sent again, a few
    // times at most. A listener that refuses its size refuses it every time.
    std::optional<std::string> got;
    for (int attempt = 0; attempt < (c.payload ? 5 : 1) && !got; ++attempt) {
      std::thread sender([&] { send_raw_and_wait(listener->address(), c.raw); });
      got = listener->accept_blocking_until(platform::steady_now() + 10s);
      sender.join();
    }
    ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.raw.size();
    if (got) {
      EXPECT_TRUE(*got == *c.payload) << got->size();
    }
  }
}

TEST_F(WakeListenerTest, SilentPeersCostARealSenderNothing) {
  auto listener = WakeListener::bind("alpha", 5000ms);
  ASSERT_TRUE(listener.has_value());
  auto address = listener->address();
  // Ten connections ahead of the sender bring half a header and then nothing; each is
  // given its own time, so the sender's frame is taken within the first wait.
  std::vector<platform::UniqueSocket> silent;
  for (int i = 0; i < 10; ++i) {
    auto conn = platform::connect_tcp(address, 2s);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(platform::send_all(conn->get(), bytes({0, 0}), platform::steady_now() + 1s));
    silent.push_back(std::move(*conn));
  }
  auto after = send_raw(address, encode_frame(compose_payload("", "after")));
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 60s), "after\n");
  // Each silent peer is reset once its own time is up, so it knows nothing was taken.
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 5s), std::nullopt);
  for (auto& conn : silent) {
    auto end = platform::wait_orderly_close(conn.get(), platform::steady_now() + 10s);
    ASSERT_FALSE(end.has_value());
    EXPECT_FALSE(end.error().timed_out) << end.error().message;
  }
}

TEST_F(WakeListenerTest, AFrameThatWaitsForRoomIsReadLaterWithItsFullTime) {
  auto listener = WakeListener::bind("alpha", 5000ms);
  ASSERT_TRUE(listener.has_value());
  const auto address = listener->address();
  // Five hogs each bring a largest frame less its last byte: four fill the room for
  // frames, the fifth waits, and none ever finishes.
  const std::string hog_frame = header(kMaxFramePayload) + std::string(kMaxFramePayload - 1, 'h');
  std::vector<platform::UniqueSocket> hogs;
  for (int i = 0; i < 5; ++i) {
    auto conn = platform::connect_tcp(address, 10s);
    ASSERT_TRUE(conn.has_value());
    hogs.push_back(std::move(*conn));
  }
  std::vector<std::thread> pushers;
  for (auto& hog : hogs) {
    pushers.emplace_back([&, fd = hog.get()] {
      (void)platform::send_all(fd, hog_frame, platform::steady_now() + 120s);
    });
  }
  // Behind them a sender whose frame is too large for the room kept for small ones: it
  // waits until the hogs' time is up, longer than a frame is given, and is taken then. Only
  // just too large (a small frame is at most 64 KiB), so that it comes whole in its time on
  // a busy machine too.
  const std::string payload = std::string(128 * 1024, 'p') + "\n";
  bool taken = false;
  std::thread sender([&] {
    auto conn = platform::connect_tcp(address, 10s);
    if (!conn) return;
    const auto until = platform::steady_now() + 120s;
    taken = platform::send_all(conn->get(), encode_frame(payload), until) &&
            platform::shutdown_write(conn->get()) &&
            platform::wait_orderly_close(conn->get(), until);
  });
  std::optional<std::string> got;
  const auto until = platform::steady_now() + 120s;
  while (!got && platform::steady_now() < until) {
    if (auto frame = listener->wait_frame(platform::steady_now() + 1s)) {
      got = frame->payload();
      frame->acknowledge();
    }
  }
  sender.join();
  // Each pusher's send then fails at once.
  for (auto& hog : hogs) (void)platform::shutdown_write(hog.get());
  for (auto& pusher : pushers) pusher.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == payload) << got->size();
  EXPECT_TRUE(taken);
}

TEST_F(WakeListenerTest, EndOfLifeWithdrawsAndMarksOwnRecordBusy) {
  {
    auto listener = WakeListener::bind("alpha", 100ms);
    ASSERT_TRUE(listener.has_value());
    spit(info(), record(std::to_string(platform::current_pid())));
  }
  EXPECT_EQ(lookup_address("alpha", yavery()), std::nullopt);
  EXPECT_EQ(slurp(info()), record("\"BUSY\""));
}

// Binds a listener of the id given and ends, leaving its row and record as they are.
const testing::HelperRegistration kBindAndLeave("bind-and-leave",
                                                [](const testing::HelperArgs& args) {
                                                  auto l = WakeListener::bind(args.at(0), 100ms);
                                                  if (!l) return 1;
                                                  l->set_skip_cleanup(true);
                                                  return 0;
                                                });

TEST_F(WakeListenerTest, EndOfLifeLeavesANewerListenersRowAndRecord) {
  auto older = WakeListener::bind("alpha", 100ms);
  ASSERT_TRUE(older.has_value());
  // A newer listener of the same id has taken the row and the record.
  HelperProcess newer("bind-and-leave", {"alpha"});
  ASSERT_EQ(newer.wait(), 0);
  spit(info(), record(std::to_string(newer.pid())));
  auto newer_address = lookup_address("alpha", yavery());
  ASSERT_NE(newer_address, older->address());
  { auto gone = std::move(*older); }
  EXPECT_EQ(lookup_address("alpha", yavery()), newer_address);
  EXPECT_EQ(slurp(info()), record(std::to_string(newer.pid())));
}

TEST_F(WakeListenerTest, SkipCleanupAndNestedPerchesTouchNoRecord) {
  spit(info(), record(std::to_string(platform::current_pid())));
  {
    auto listener = WakeListener::bind("alpha", 100ms);
    ASSERT_TRUE(listener.has_value());
    listener->set_skip_cleanup(true);
  }
  EXPECT_TRUE(lookup_address("alpha", yavery()).has_value());
  EXPECT_EQ(slurp(info()), record(std::to_string(platform::current_pid())));

  { auto nested = WakeListener::bind("alpha-psyche", 100ms); }
  EXPECT_EQ(lookup_address("alpha-psyche", yavery()), std::nullopt);
  EXPECT_FALSE(fs::exists(yavery() / "alpha-psyche"));
}

TEST_F(WakeListenerTest, QueuedFramesCanBeTakenAfterWithdrawing) {
  auto listener = WakeListener::bind("alpha", 100ms);
  ASSERT_TRUE(listener.has_value());
  auto a = send_raw(listener->address(), encode_frame(compose_payload("a", "1")));
  auto b = send_raw(listener->address(), encode_frame(compose_payload("b", "2")));
  listener->withdraw();
  EXPECT_EQ(lookup_address("alpha", yavery()), std::nullopt);
  EXPECT_EQ(take_queued(*listener),
            (std::vector<std::string>{"__REPLY_TO__:a\n1\n", "__REPLY_TO__:b\n2\n"}));
  EXPECT_TRUE(take_queued(*listener).empty());
}

TEST_F(WakeListenerTest, LateSenderThatReadTheAddressBeforeWithdrawingIsTaken) {
  auto listener = WakeListener::bind("alpha", 100ms);
  ASSERT_TRUE(listener.has_value());
  // This sender read the row while it was there and connects only once it is gone, as a
  // sender racing a listener's end does; it will believe its frame was written.
  const auto address = lookup_address("alpha", yavery());
  ASSERT_TRUE(address.has_value());
  std::thread late([&] {
    const auto deadline = platform::steady_now() + 10s;
    while (lookup_address("alpha", yavery()) && platform::steady_now() < deadline) {
    }
    // The delay a busy machine puts between a sender's lookup and its connect.
    std::this_thread::sleep_for(50ms);
    send_raw_and_wait(*address, encode_frame(compose_payload("late", "1")));
  });
  listener->withdraw();
  // A long quiet time keeps this independent of how busy the machine is.
  auto taken = take_queued(*listener, 2s);
  late.join();
  EXPECT_EQ(taken, std::vector<std::string>{"__REPLY_TO__:late\n1\n"});
}

// A sender whose socket is closed has no owner the kernel can name (it says user 0), so
// its frame is refused unread; a burst of refusals makes one line, not one each. A peer
// that only looked whether anyone listens (connected and closed, as the doctor does) is
// dropped without a word.
TEST_F(WakeListenerTest, AFrameWhoseSenderClosedItsSocketIsRefusedUnread) {
  auto listener = WakeListener::bind("alpha", 5000ms);
  ASSERT_TRUE(listener.has_value());
  ASSERT_EQ(platform::probe_connect_all({listener->address()}, 5s), std::vector<bool>{true});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 200ms), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  for (int i = 0; i < 3; ++i) {
    auto conn = send_raw(listener->address(), encode_frame(compose_payload("", "closed")));
  }
  const auto began = platform::steady_now();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 200ms), std::nullopt);
  auto own = send_raw(listener->address(), encode_frame(compose_payload("", "own")));
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 10s), "own\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto seconds = (platform::steady_now() - began) / 1s;
  EXPECT_NE(err.find("WARNING: alpha: refused a connection from a sender whose user is unknown"),
            std::string::npos)
      << err;
  // Lines come at most once a second: a machine that spreads the three refusals over more
  // seconds may show more of them.
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1 + seconds) << err;
}

// When the question of a sender's user fails for want of file descriptors, the refusal says
// so, and nothing of a user it never learnt.
TEST_F(WakeListenerTest, ARefusalForWantOfDescriptorsSaysSo) {
  for (int code : {EMFILE, ENFILE}) {
    const std::string why = fmt::format("socket(NETLINK_SOCK_DIAG): error {}", code);
    SCOPED_TRACE(why);
    // A listener of its own each time: refusals are logged at most once a second.
    auto listener = WakeListener::bind("alpha", 5000ms);
    ASSERT_TRUE(listener.has_value());
    platform::PeerUserQuestionFails fails(platform::SocketError{why, code, false});
    auto conn = send_raw(listener->address(), encode_frame(compose_payload("beta", "hi")));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 500ms), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(fmt::format("WARNING: alpha: refused a connection: file descriptors ran "
                                   "out, so the sender's user could not be checked ({}); its "
                                   "sender keeps the message (nothing read, nothing kept)\n",
                                   why)),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("may send here"), std::string::npos) << err;
  }
}

// A sender writes its frame only once it has looked at the listener's end, and the listener
// may look at the sender's before that: a system that names the owner of a connection only
// once its process has written to it (wine) has its answer then, and the frame is taken.
TEST_F(WakeListenerTest, ASenderThatWritesAfterTheListenerLookedIsTaken) {
  auto listener = WakeListener::bind("alpha", 5000ms);
  ASSERT_TRUE(listener.has_value());
  auto conn = platform::connect_tcp(listener->address(), 2s);
  ASSERT_TRUE(conn.has_value());
  // One look without waiting takes the connection in, with nothing written yet.
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() - 1s), std::nullopt);
  ASSERT_TRUE(platform::send_all(conn->get(), encode_frame(compose_payload("", "late")),
                                 platform::steady_now() + 10s));
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now() + 10s), "late\n");
  EXPECT_TRUE(platform::wait_orderly_close(conn->get(), platform::steady_now() + 10s));
}

TEST_F(WakeListenerTest, BadIdIsRefusedBeforeAnythingIsCreated) {
  for (const char* id : {"", "../x", "a b", "a/b"}) {
    auto listener = WakeListener::bind(id, 100ms);
    ASSERT_FALSE(listener.has_value()) << id;
    EXPECT_NE(listener.error().find("invalid agent_id"), std::string::npos) << listener.error();
  }
  EXPECT_FALSE(fs::exists(yavery() / ".registry"));
}

}  // namespace
}  // namespace yav::transport
