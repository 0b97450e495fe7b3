#include "transport/delivery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "home/layout.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/utf8_path.h"
#include "transport/inbox.h"
#include "transport/registry.h"
#include "transport/spool.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"
#include "transport/wake_listener.h"
#include "transport/wire_frame.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::HomeTest;
using testing::reaped_pid;
using testing::spit;
using testing::wait_until;
namespace fs = std::filesystem;

class DeliveryTest : public HomeTest {
 protected:
  std::vector<SpoolRow> spooled(const fs::path& perch) {
    if (!fs::exists(perch / "spool.db")) return {};
    return peek_all(perch).value();
  }
  void put_row(const std::string& id, const std::string& address, std::uint32_t pid) {
    auto db = open_registry(yav::home::yavery_dir());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(fmt::format("INSERT OR REPLACE INTO agents VALUES ('{}', '{}', {}, 't')",
                                     id, address, pid)
                             .c_str())
                    .has_value());
  }
  /// The address of a port that nobody listens on any more.
  std::string closed_port() {
    auto l = platform::TcpListener::bind_loopback();
    return l->address();
  }
};

TEST_F(DeliveryTest, ListeningTargetGetsOneFrameAndNoSpoolRow) {
  auto listener = WakeListener::bind("alpha", 10000ms);
  ASSERT_TRUE(listener.has_value());
  std::vector<std::optional<std::string>> got;
  std::thread taker([&] {
    for (int i = 0; i < 2; ++i)
      got.push_back(listener->accept_blocking_until(platform::steady_now() + 10s));
  });
  EXPECT_EQ(deliver_body_anonymous("alpha", "hi"), DeliveryRoute::Live);
  EXPECT_EQ(deliver_body("alpha", "beta", "<EVENT type=\"x\">y</EVENT>"), DeliveryRoute::Live);
  taker.join();
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{
                     "hi\n", "__REPLY_TO__:beta\n<EVENT type=\"x\">y</EVENT>\n"}));
  EXPECT_FALSE(fs::exists(yavery() / "alpha" / "spool.db"));
}

// The sender says the message went live only when the listener took it: a listener that
// never gets round to it, or refuses it, leaves it to the spool, exactly once.
TEST_F(DeliveryTest, AFrameTheListenerDoesNotTakeIsSpooled) {
  auto listener = WakeListener::bind("alpha", 10000ms);
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(deliver_body("alpha", "beta", "not waited for"), DeliveryRoute::Spooled);
  // The listener wakes late: the sender has reset its connection, so nothing is handed on.
  auto late = listener->wait_frame(platform::steady_now() + 2s);
  if (late) {
    EXPECT_FALSE(late->sender_waiting());
  }

  std::thread refuser([&] {
    if (auto frame = listener->wait_frame(platform::steady_now() + 10s)) frame->refuse();
  });
  EXPECT_EQ(deliver_body("alpha", "beta", "refused"), DeliveryRoute::Spooled);
  refuser.join();
  auto rows = spooled(yavery() / "alpha");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "not waited for");
  EXPECT_EQ(rows[1].body, "refused");
}

TEST_F(DeliveryTest, BiggestFrameTravelsLiveAndOneByteMoreIsRefused) {
  auto listener = WakeListener::bind("alpha", 10000ms);
  ASSERT_TRUE(listener.has_value());
  // "__REPLY_TO__:b\n" + body + "\n" fills the frame exactly.
  std::string body(kMaxFramePayload - 16, 'q');
  tl::expected<DeliveryRoute, DeliveryError> route;
  std::thread sender([&] { route = deliver_body("alpha", "b", body); });
  auto got = listener->accept_blocking_until(platform::steady_now() + 10s);
  sender.join();
  EXPECT_EQ(route, DeliveryRoute::Live);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxFramePayload);

  auto refused = deliver_body("alpha", "b", body + "q");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DeliveryError::Kind::TooLarge);
  // The sender hears of its own body's size and of the most it may send.
  EXPECT_NE(refused.error().message.find("16777201 bytes (the limit is 16777200 bytes)"),
            std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(fs::exists(yavery() / "alpha" / "spool.db"));
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now()), std::nullopt);
}

TEST_F(DeliveryTest, UnregisteredTargetIsSpooledWithTheMarker) {
  EXPECT_EQ(deliver_body_anonymous("never-seen", "hello"), DeliveryRoute::Spooled);
  auto perch = yavery() / "never-seen";
  auto rows = spooled(perch);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body, "hello");
  EXPECT_TRUE(has_messages_at(perch));

  EXPECT_EQ(deliver_body("alpha-psyche", "alpha", "down"), DeliveryRoute::Spooled);
  EXPECT_EQ(spooled(yavery() / "alpha" / "nested" / "alpha-psyche").at(0).from_id, "alpha");
  EXPECT_FALSE(fs::exists(yavery() / "alpha-psyche"));
}

// A listener that says it is ready (by the file named first), then waits to be killed.
const testing::HelperRegistration kListenUntilKilled("listen-until-killed",
                                                     [](const testing::HelperArgs& args) {
                                                       auto listener =
                                                           WakeListener::bind(args.at(1), 100ms);
                                                       if (!listener) return 1;
                                                       spit(platform::path_from_utf8(args.at(0)),
                                                            "");
                                                       for (;;) std::this_thread::sleep_for(1h);
                                                     });

TEST_F(DeliveryTest, ListenerKilledWithSigkillLosesItsRowAndTheMessageIsSpooled) {
  auto ready = root() / "ready";
  HelperProcess child("listen-until-killed", {platform::utf8_of(ready), "alpha"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, 60s));
  ASSERT_EQ(lookup_pid("alpha", yavery()), child.pid());
  child.kill();

  EXPECT_EQ(deliver_body("alpha", "beta", "are you there"), DeliveryRoute::Spooled);
  EXPECT_EQ(lookup_address("alpha", yavery()), std::nullopt);
  auto rows = spooled(yavery() / "alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "beta");
  EXPECT_EQ(rows[0].body, "are you there");
}

TEST_F(DeliveryTest, DeadRowOnAPortAnotherListenerNowHoldsIsNeverUsed) {
  auto other = WakeListener::bind("beta", 100ms);
  ASSERT_TRUE(other.has_value());
  put_row("alpha", other->address(), reaped_pid());
  EXPECT_EQ(deliver_body_anonymous("alpha", "for alpha only"), DeliveryRoute::Spooled);
  EXPECT_EQ(other->accept_blocking_until(platform::steady_now()), std::nullopt);
  EXPECT_EQ(lookup_address("alpha", yavery()), std::nullopt);
  EXPECT_EQ(spooled(yavery() / "alpha").at(0).body, "for alpha only");
}

TEST_F(DeliveryTest, UnreachableLiveProcessKeepsItsRow) {
  for (const auto& address :
       {closed_port(), std::string("not-an-address"), std::string("1.2.3:9")}) {
    put_row("alpha", address, platform::current_pid());
    EXPECT_EQ(deliver_body_anonymous("alpha", address), DeliveryRoute::Spooled);
    EXPECT_EQ(lookup_address("alpha", yavery()), address);
  }
  EXPECT_EQ(spooled(yavery() / "alpha").size(), 3u);
}

// Rows a listener never wrote: an address off this machine is never connected to, and no
// such row, nor one whose address does not parse, is removed; the message waits in the spool.
TEST_F(DeliveryTest, RowsThatAreNotLoopbackAddressesAreLeftAloneAndSpooled) {
  auto listener = WakeListener::bind("beta", 100ms);
  ASSERT_TRUE(listener.has_value());
  const std::string port = listener->address().substr(listener->address().rfind(':'));
  // 0.0.0.0 reaches this machine's own listener, so an unchecked connect would show here
  // and nothing ever leaves the machine.
  const std::string off_loopback = "0.0.0.0" + port;
  ASSERT_FALSE(platform::is_loopback_address(off_loopback));
  struct Case {
    std::string address;
    std::uint32_t pid;
  };
  const Case cases[] = {{off_loopback, platform::current_pid()},
                        {off_loopback, 0},
                        {"not-an-address", 0},
                        {"not-an-address", reaped_pid()},
                        {"10.0.0.1:80", reaped_pid()}};
  for (const auto& c : cases) {
    put_row("alpha", c.address, c.pid);
    EXPECT_EQ(deliver_body("alpha", "b", "x"), DeliveryRoute::Spooled) << c.address;
    EXPECT_EQ(lookup_address("alpha", yavery()), c.address) << c.pid;
  }
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now()), std::nullopt);
  EXPECT_EQ(spooled(yavery() / "alpha").size(), std::size(cases));
}

TEST_F(DeliveryTest, SpoolDatabaseThatIsALinkIsNotWrittenThrough) {
  const fs::path outside = root() / "outside.db";
  spit(outside, "");
  fs::create_directories(yavery() / "alpha");
  fs::create_symlink(outside, yavery() / "alpha" / "spool.db");
  auto r = deliver_body("alpha", "b", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DeliveryError::Kind::SpoolFailed);
  EXPECT_EQ(fs::file_size(outside), 0u);
}

TEST_F(DeliveryTest, BadInputIsRefusedBeforeAnythingIsCreated) {
  struct Case {
    std::string target, from, body;
    DeliveryError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"../outside", "", "x", DeliveryError::Kind::InvalidId},
      {"a/b", "", "x", DeliveryError::Kind::InvalidId},
      {"", "", "x", DeliveryError::Kind::InvalidId},
      {std::string(65, 'a'), "", "x", DeliveryError::Kind::InvalidId},
      {"alpha", "../../evil", "x", DeliveryError::Kind::InvalidId},
      {"alpha", "", "bad \xC0\xAF", DeliveryError::Kind::InvalidText},
      {"alpha", "", std::string("nul \0 inside", 13), DeliveryError::Kind::InvalidText},
  };
  for (const auto& c : cases) {
    auto r = deliver_body(c.target, c.from, c.body);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error().kind, c.kind) << c.target;
    EXPECT_FALSE(r.error().message.empty());
    auto d = deliver_deferred(c.target, c.from, c.body);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, c.kind);
  }
  EXPECT_FALSE(fs::exists(root() / "outside"));
  EXPECT_FALSE(fs::exists(home() / "outside"));
  EXPECT_FALSE(fs::exists(yavery() / "alpha"));
}

TEST_F(DeliveryTest, FailedSpoolWriteIsReported) {
  spit(yavery() / "blocked", "a file where the perch should be");
  auto r = deliver_body("blocked", "beta", "lost?");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DeliveryError::Kind::SpoolFailed);
  EXPECT_NE(r.error().message.find("blocked"), std::string::npos) << r.error().message;
}

TEST_F(DeliveryTest, DeferredGoesToTheSpoolOnlyEvenWithAListener) {
  auto listener = WakeListener::bind("alpha", 100ms);
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(deliver_deferred("alpha", "beta", "later").has_value());
  EXPECT_EQ(listener->accept_blocking_until(platform::steady_now()), std::nullopt);
  EXPECT_EQ(drain_non_deferred("alpha").value(), std::vector<std::string>{});
  EXPECT_EQ(drain_all("alpha").value(), std::vector<std::string>{"__REPLY_TO__:beta\nlater"});
}

}  // namespace
}  // namespace yav::transport
