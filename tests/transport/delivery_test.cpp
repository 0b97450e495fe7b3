#include "transport/delivery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "home/layout.h"
#include "platform/clock.h"
#include "platform/environment.h"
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

/// Waits for `listener`'s next frame until `deadline`, however short each wait of it is.
std::optional<ReceivedFrame> next_frame(WakeListener& listener,
                                        std::chrono::steady_clock::time_point deadline) {
  while (platform::steady_now() < deadline) {
    if (auto frame = listener.wait_frame(deadline)) return frame;
  }
  return std::nullopt;
}

// A listener of the target in a process of its own, started as `poll <id>` as the program's
// listeners are (only such a process is believed to be the target's listener). Arguments:
// the file it creates once listening, the id, how many frames to take, and the prefix of the
// files it writes each payload to (<prefix>0, <prefix>1, …).
const testing::HelperRegistration kListenFor("listen-for", [](const testing::HelperArgs& args) {
  auto listener = WakeListener::bind(args.at(1), 100ms);
  if (!listener) return 1;
  spit(platform::path_from_utf8(args.at(0)), "");
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    auto frame = next_frame(*listener, platform::steady_now() + 60s);
    if (!frame) return 2;
    spit(platform::path_from_utf8(args.at(3) + std::to_string(i)), frame->payload());
    frame->acknowledge();
  }
  return 0;
});

// The same, but it first waits for a file (the second argument) before it looks for a
// frame: the one that came meanwhile, if any, is noted in the third (whether its sender
// still waited), and the next one is refused.
const testing::HelperRegistration kListenLateThenRefuse(
    "listen-late-then-refuse", [](const testing::HelperArgs& args) {
      auto listener = WakeListener::bind(args.at(1), 100ms);
      if (!listener) return 1;
      spit(platform::path_from_utf8(args.at(0)), "");
      const auto go = platform::path_from_utf8(args.at(2));
      while (!fs::exists(go)) std::this_thread::sleep_for(5ms);
      auto late = listener->wait_frame(platform::steady_now() + 2s);
      spit(platform::path_from_utf8(args.at(3)),
           !late ? "none" : (late->sender_waiting() ? "waiting" : "not waiting"));
      auto next = next_frame(*listener, platform::steady_now() + 60s);
      if (!next) return 2;
      next->refuse();
      return 0;
    });

// A listener that takes as many frames as it is given ways to hand them on (the first
// argument after the id: "show" or "keep", one letter each), holds them all until the file
// named next exists (long after their senders gave up), then hands each on: "show" writes
// its payload to <prefix><i> and acknowledges, "keep" keeps it in the perch's spool. "hold"
// never hands it on: the listener waits to be killed.
const testing::HelperRegistration kTakeLate("take-late", [](const testing::HelperArgs& args) {
  auto listener = WakeListener::bind(args.at(1), 100ms);
  if (!listener) return 1;
  spit(platform::path_from_utf8(args.at(0)), "");
  const std::string ways = args.at(2);
  const auto go = platform::path_from_utf8(args.at(3));
  std::vector<ReceivedFrame> frames;
  while (frames.size() < ways.size()) {
    auto frame = next_frame(*listener, platform::steady_now() + 60s);
    if (!frame) return 2;
    frames.push_back(std::move(*frame));
  }
  spit(platform::path_from_utf8(args.at(4) + "taken"), "");
  while (!fs::exists(go)) std::this_thread::sleep_for(5ms);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (ways[i] == 'h') {
      for (;;) std::this_thread::sleep_for(1h);
    }
    if (ways[i] == 's') {
      spit(platform::path_from_utf8(args.at(4) + std::to_string(i)), frames[i].payload());
      frames[i].acknowledge();
    } else if (!frames[i].keep_in(yav::home::yavery_dir() / args.at(1), "beta", "late")) {
      return 3;
    }
  }
  return 0;
});

// A listener that shows or keeps a message only after its sender's wait for the answer ran
// out: the sender holds the message in the spool, the listener settles it there, and the
// message is shown exactly once (live, or from the spool). Two frames of the same text at
// once stay two messages; a listener killed before it hands the frame on loses nothing.
TEST_F(DeliveryTest, AFrameHandedOnAfterItsSenderGaveUpIsShownOnce) {
  struct Case {
    std::string ways;
    std::size_t shown;    // by the listener itself
    std::size_t waiting;  // in the spool afterwards, to be shown from there
    bool killed;
  };
  for (const Case& c : {Case{"s", 1, 0, false}, Case{"k", 0, 1, false}, Case{"sk", 1, 1, false},
                        Case{"ss", 2, 0, false}, Case{"h", 0, 1, true}}) {
    SCOPED_TRACE(c.ways);
    fs::remove_all(yavery() / "alpha");
    const auto ready = root() / "ready";
    const auto go = root() / "go";
    const std::string shown = platform::utf8_of(root() / ("shown-" + c.ways));
    fs::remove(ready);
    fs::remove(go);
    // The senders' wait ends when the test says, once the listener holds every frame (as
    // their time-out would): a slow machine may take longer than that to bring them. Set
    // before the listener starts: no variable changes while another thread starts a process.
    const auto gate = root() / ("gate-" + c.ways);
    fs::create_directories(gate);
    platform::set_env(kFrameGateEnv, platform::utf8_of(gate));
    HelperProcess listener(
        "take-late", {platform::utf8_of(ready), "alpha", c.ways, platform::utf8_of(go), shown},
        {"poll", "alpha"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, 60s));
    // Every sender's whole wait runs out while the listener holds its frame.
    std::vector<std::thread> senders;
    std::vector<tl::expected<DeliveryRoute, DeliveryError>> routes(c.ways.size());
    for (std::size_t i = 0; i < c.ways.size(); ++i) {
      senders.emplace_back([&, i] { routes[i] = deliver_body("alpha", "beta", "late"); });
    }
    const bool taken = wait_until([&] { return fs::exists(shown + "taken"); }, 60s);
    spit(gate / "sender-go", "");
    for (auto& t : senders) t.join();
    platform::unset_env(kFrameGateEnv);
    ASSERT_TRUE(taken);
    for (const auto& route : routes) EXPECT_EQ(route, DeliveryRoute::Unconfirmed);
    if (c.killed) {
      listener.kill();
    } else {
      spit(go, "");
      EXPECT_EQ(listener.wait_for(60s), 0);
    }
    std::size_t printed = 0;
    for (std::size_t i = 0; i < c.ways.size(); ++i) {
      if (!fs::exists(shown + std::to_string(i))) continue;
      EXPECT_EQ(testing::slurp(shown + std::to_string(i)), "__REPLY_TO__:beta\nlate\n");
      ++printed;
    }
    EXPECT_EQ(printed, c.shown);
    auto rows = spooled(yavery() / "alpha");
    ASSERT_EQ(rows.size(), c.waiting);
    for (const auto& row : rows) EXPECT_EQ(row.body, "late");
  }
}

TEST_F(DeliveryTest, ListeningTargetGetsOneFrameAndNoSpoolRow) {
  const auto ready = root() / "ready";
  const auto frames = platform::utf8_of(root() / "frame");
  HelperProcess listener("listen-for", {platform::utf8_of(ready), "alpha", "2", frames},
                         {"poll", "alpha"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, 60s));
  EXPECT_EQ(deliver_body_anonymous("alpha", "hi"), DeliveryRoute::Live);
  EXPECT_EQ(deliver_body("alpha", "beta", "<EVENT type=\"x\">y</EVENT>"), DeliveryRoute::Live);
  EXPECT_EQ(listener.wait_for(60s), 0);
  EXPECT_EQ(testing::slurp(root() / "frame0"), "hi\n");
  EXPECT_EQ(testing::slurp(root() / "frame1"), "__REPLY_TO__:beta\n<EVENT type=\"x\">y</EVENT>\n");
  EXPECT_FALSE(fs::exists(yavery() / "alpha" / "spool.db"));
}

// The sender says the message went live only when the listener took it: a listener that
// never gets round to it, or refuses it, leaves it to the spool, exactly once.
TEST_F(DeliveryTest, AFrameTheListenerDoesNotTakeIsSpooled) {
  const auto ready = root() / "ready";
  const auto go = root() / "go";
  const auto late = root() / "late";
  HelperProcess listener(
      "listen-late-then-refuse",
      {platform::utf8_of(ready), "alpha", platform::utf8_of(go), platform::utf8_of(late)},
      {"poll", "alpha"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, 60s));
  // Written whole, but never answered: held for the listener.
  EXPECT_EQ(deliver_body("alpha", "beta", "not waited for"), DeliveryRoute::Unconfirmed);
  // The listener wakes late: the sender has reset its connection, so nothing is handed on,
  // and the message waits in the spool.
  spit(go, "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(late); }, 60s));
  EXPECT_NE(testing::slurp(late), "waiting");
  EXPECT_EQ(deliver_body("alpha", "beta", "refused"), DeliveryRoute::Spooled);
  EXPECT_EQ(listener.wait_for(60s), 0);
  auto rows = spooled(yavery() / "alpha");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "not waited for");
  EXPECT_EQ(rows[1].body, "refused");
}

// A frame goes only to a socket whose owner the sender learnt to be its own user: when the
// question itself fails (the sock_diag socket refused, no descriptor left), nothing is
// written and the message is spooled. Only a system that keeps no owner to name (wine)
// leaves the row's process, found to be the target's listener, to vouch alone.
TEST_F(DeliveryTest, AFrameGoesOnlyWhereTheSocketsOwnerWasLearnt) {
  // A loaded machine may make the listener answer after the sender's usual wait, which is
  // not what this test is about: the sender waits for the answer however long it takes (the
  // gate's folder never says to stop). Set before the listener starts: no variable changes
  // while another thread starts a process.
  const auto gate = root() / "gate";
  fs::create_directories(gate);
  platform::set_env(kFrameGateEnv, platform::utf8_of(gate));
  const auto ready = root() / "ready";
  const auto frames = platform::utf8_of(root() / "frame");
  HelperProcess listener("listen-for", {platform::utf8_of(ready), "alpha", "2", frames},
                         {"poll", "alpha"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, 60s));
  struct Case {
    platform::SocketError error;
    DeliveryRoute route;
  };
  platform::SocketError none{"peer owner: the system does not say", 0, false};
  none.names_no_owner = true;
  const Case cases[] = {
      {{"socket(NETLINK_SOCK_DIAG): Address family not supported by protocol", EAFNOSUPPORT, false},
       DeliveryRoute::Spooled},
      {{"socket(NETLINK_SOCK_DIAG): Too many open files", EMFILE, false}, DeliveryRoute::Spooled},
      {none, DeliveryRoute::Live},
  };
  for (const auto& c : cases) {
    platform::PeerUserQuestionFails fails(c.error);
    EXPECT_EQ(deliver_body("alpha", "beta", c.error.message), c.route) << c.error.message;
  }
  EXPECT_EQ(deliver_body("alpha", "beta", "asked"), DeliveryRoute::Live);
  EXPECT_EQ(listener.wait_for(60s), 0);
  platform::unset_env(kFrameGateEnv);
  EXPECT_EQ(testing::slurp(root() / "frame0"),
            "__REPLY_TO__:beta\npeer owner: the system does not say\n");
  EXPECT_EQ(testing::slurp(root() / "frame1"), "__REPLY_TO__:beta\nasked\n");
  auto rows = spooled(yavery() / "alpha");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, cases[0].error.message);
  EXPECT_EQ(rows[1].body, cases[1].error.message);
}

// The size cap is the sender's: a body that fills the frame exactly is taken and kept whole,
// one byte more is refused before anything is written. Shown on the spool's road, which no
// time limit of the live road can cut short; that a listener reads a frame of the largest
// size is the wake listener's own test.
TEST_F(DeliveryTest, BiggestFrameIsTakenAndOneByteMoreIsRefused) {
  // "__REPLY_TO__:b\n" + body + "\n" fills the frame exactly.
  const std::string body(kMaxFramePayload - 16, 'q');
  ASSERT_EQ(encode_frame(compose_payload("b", body)).size(), 4 + std::size_t{kMaxFramePayload});
  EXPECT_EQ(deliver_body("alpha", "b", body), DeliveryRoute::Spooled);
  auto rows = spooled(yavery() / "alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "b");
  EXPECT_TRUE(rows[0].body == body) << rows[0].body.size();

  auto refused = deliver_body("beta", "b", body + "q");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DeliveryError::Kind::TooLarge);
  // The sender hears of its own body's size and of the most it may send.
  EXPECT_NE(refused.error().message.find("16777201 bytes (the limit is 16777200 bytes)"),
            std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(fs::exists(yavery() / "beta" / "spool.db"));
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

// A row whose process is alive but not seen to be another keeps its row. This process
// is one: it is never the listener a sender writes to, even with a listener of the id on the
// row's port.
TEST_F(DeliveryTest, UnreachableLiveProcessKeepsItsRow) {
  auto here = WakeListener::bind("alpha", 100ms);
  ASSERT_TRUE(here.has_value());
  for (const auto& address :
       {here->address(), closed_port(), std::string("not-an-address"), std::string("1.2.3:9")}) {
    put_row("alpha", address, platform::current_pid());
    EXPECT_EQ(deliver_body_anonymous("alpha", address), DeliveryRoute::Spooled);
    EXPECT_EQ(lookup_address("alpha", yavery()), address);
  }
  EXPECT_EQ(spooled(yavery() / "alpha").size(), 4u);
  EXPECT_EQ(here->accept_blocking_until(platform::steady_now()), std::nullopt);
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
