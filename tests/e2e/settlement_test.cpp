// The late acknowledgement's settlement with real processes, on every system: a sender and a
// listener tell "taken" from "gave up" by whether the other side closed in order or reset,
// so every message handed over is shown exactly once whatever the other side did, save one
// printed by a listener killed between showing it and recording that it did.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

const std::string kUnconfirmed =
    "SPOOLED:alice (its listener was handed the whole message but did not confirm it in time; "
    "it is shown once, live or from its spool)\n";

/// A wait long enough for a loaded machine under wine; none of these tests is about time.
constexpr auto kPatient = std::chrono::minutes(2);

/// `yav poll alice` once it has said READY.
std::unique_ptr<Process> listen_alice(
    const Sandbox& box, const std::map<std::string, std::optional<std::string>>& env = {}) {
  auto p = start_yav(box, {"poll", "alice"}, env);
  EXPECT_TRUE(p->wait_err_line(contains("READY:alice"), kPatient)) << p->err();
  return p;
}

std::multiset<int> as_set(const std::vector<int>& numbers) {
  return {numbers.begin(), numbers.end()};
}

/// Ends alice's listener in order (the command, which every system carries out).
void stop_alice(const Sandbox& box, Process& listener) {
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  // Ended in order or, on a machine too slow for the stop's own limit, by force: either way
  // what it printed is all it will print.
  listener.wait_exit(kPatient);
}

/// A listener of alice started afresh, without the gate, once every number of `expected`
/// is printed (counting `before`) and one more message sent live after them: any double
/// would come before it. Returns what it printed.
std::string print_alices_rest(const Sandbox& box, const std::set<int>& expected,
                              const std::string& before) {
  auto last = listen_alice(box);
  // Only a marker: live or from the spool, it comes after everything before it.
  auto closer = run_yav(box, {"send", "alice", "closer"}, "the end");
  EXPECT_EQ(closer.exit_code, 0) << closer.out << closer.err;
  EXPECT_TRUE(last->wait_out_line(contains(">the end</EVENT>"), kPatient));
  EXPECT_TRUE(wait_until(
      [&] {
        last->wait_out_line([](const std::string&) { return false; }, 50ms);
        auto got = as_set(numbers_in_order(ended(before) + last->out()));
        return std::all_of(expected.begin(), expected.end(),
                           [&](int n) { return got.count(n) > 0; });
      },
      kPatient));
  stop_alice(box, *last);
  return last->out();
}

/// Lets a gated listener past the gate each time it stops there, until destroyed.
class GateOpener {
 public:
  explicit GateOpener(fs::path gate)
      : gate_(std::move(gate)), thread_([this] {
          while (!stop_) {
            std::error_code ec;
            if (fs::exists(gate_ / "listener-looked", ec) &&
                !fs::exists(gate_ / "listener-go", ec)) {
              write_file(gate_ / "listener-go", "");
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~GateOpener() {
    stop_ = true;
    thread_.join();
  }

 private:
  fs::path gate_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Gated {
  fs::path gate;
  std::map<std::string, std::optional<std::string>> env;
  explicit Gated(const Sandbox& box) : gate(box.root() / "gate") {
    fs::create_directories(gate);
    env = {{"YAV_TEST_FRAME_GATE", platform::utf8_of(gate)}};
  }
  std::unique_ptr<Process> send(const Sandbox& box, const std::string& body) const {
    Process::Options o = sandbox_options(box);
    o.env = box.environment(env);
    o.input = body;
    return std::make_unique<Process>(std::vector<std::string>{yav_binary(), "send", "alice", "bob"},
                                     o);
  }
};

// A listener held with a frame until its sender's wait has run out (the sender resets and
// holds the message for it), and a second frame whose sender gave up before the listener
// looked at it. Let go, the listener shows each once in all, live or from its spool, whether
// it lives on or is killed after showing them; each sender says it handed its frame over.
TEST(Settlement, FramesWhoseSendersGaveUpAreShownOnce) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "listener killed after showing" : "listener lives on");
    Sandbox box;
    Gated gated(box);
    auto alice = listen_alice(box, gated.env);
    auto held = gated.send(box, "n=1 held past its sender's wait");
    ASSERT_TRUE(wait_until([&] { return fs::exists(gated.gate / "listener-looked"); }, kPatient));
    auto gone = gated.send(box, "n=2 its sender gone before the listener looked");
    // Both senders' waits end now (as their time-outs would).
    write_file(gated.gate / "sender-go", "");
    ASSERT_EQ(held->wait_exit(kPatient), 0) << held->err();
    ASSERT_EQ(gone->wait_exit(kPatient), 0) << gone->err();
    EXPECT_EQ(held->out(), kUnconfirmed);
    EXPECT_EQ(gone->out(), kUnconfirmed);
    {
      GateOpener opener(gated.gate);
      ASSERT_TRUE(wait_until(
          [&] {
            alice->wait_out_line([](const std::string&) { return false; }, 50ms);
            auto got = as_set(numbers_in_order(alice->out()));
            return got.count(1) && got.count(2);
          },
          kPatient))
          << alice->out();
      // Shown: one more message, which the listener takes (live or from its spool) only
      // after what came before it is settled.
      auto probe = run_yav(box, {"send", "alice", "probe"}, "probe");
      EXPECT_EQ(probe.exit_code, 0) << probe.out << probe.err;
      EXPECT_TRUE(alice->wait_out_line(contains(">probe</EVENT>"), kPatient));
      if (killed) {
        alice->kill();
        alice->wait_exit(kPatient);
      } else {
        stop_alice(box, *alice);
      }
    }
    const std::string live = ended(alice->out());
    const auto printed = as_set(numbers_in_order(live + print_alices_rest(box, {1, 2}, live)));
    EXPECT_EQ(printed.count(1), 1u) << live;
    EXPECT_EQ(printed.count(2), 1u) << live;
  }
}

// A listener killed while its sender waits, the frame's last byte unread: the sender is
// told its message was not taken (never DELIVERED), and the next listener shows it once.
TEST(Settlement, AListenerKilledWhileItsSenderWaitsLosesNothing) {
  Sandbox box;
  Gated gated(box);
  auto alice = listen_alice(box, gated.env);
  auto sender = gated.send(box, "n=3 its listener killed");
  // The listener has the whole frame but for the last byte, and its sender waits.
  ASSERT_TRUE(wait_until([&] { return fs::exists(gated.gate / "listener-looked"); }, kPatient));
  alice->kill();
  alice->wait_exit(kPatient);
  ASSERT_EQ(sender->wait_exit(kPatient), 0) << sender->err();
  EXPECT_THAT(sender->out(), StartsWith("SPOOLED:alice"));
  const std::string live = ended(alice->out());
  const auto printed = as_set(numbers_in_order(live + print_alices_rest(box, {3}, live)));
  EXPECT_EQ(printed.count(3), 1u) << live;
}

// Six senders, listeners read by a reader slower than they send and killed at a random
// moment 2 to 9 s into their lives, a new one started after each kill; the senders go on
// until at least three listeners were killed. Nothing answered DELIVERED or SPOOLED is lost,
// and a message is shown twice only where a killed listener showed it last, before it could
// record that it did.
TEST(Settlement, KilledListenersWithASlowReaderLoseNothingAndDoubleOnlyTheirLastLine) {
  Sandbox box;
  constexpr int kSenders = 6;
  constexpr int kEach = 12;
  constexpr int kKills = 3;
  // Between two looks of the reader the senders bring more than a pipe holds: the listener
  // waits for its reader, and keeps in its spool what it cannot print in time.
  const std::string padding(20000, 'x');
  std::mutex lock;
  std::map<int, std::string> answers;
  std::atomic<int> kills{0};
  std::atomic<int> running{kSenders};
  std::atomic<int> sending{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach || kills < kKills; ++i) {
        const int n = s * 1000 + i;
        ++sending;
        auto r = run_yav(box, {"send", "alice", fmt::format("s{}", s)},
                         fmt::format("n={} {}", n, padding));
        --sending;
        {
          std::lock_guard<std::mutex> g(lock);
          answers[n] = r.exit_code == 0 ? r.out : "failed: " + r.out + r.err;
        }
        // A pace of their own, so that a fast machine does not send thousands meanwhile.
        std::this_thread::sleep_for(500ms);
      }
      --running;
    });
  }
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> outputs;
  int kills_while_sending = 0;
  while (running > 0) {
    auto alice = listen_alice(box);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(2000 + random() % 7000);
    // The slow reader: a look every second.
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          1s, end - std::chrono::steady_clock::now()));
      alice->wait_out_line([](const std::string&) { return false; }, 1ms);
    }
    if (sending > 0) ++kills_while_sending;
    alice->kill();
    alice->wait_exit(kPatient);
    outputs.push_back(ended(alice->out()));
    ++kills;
  }
  for (auto& t : senders) t.join();
  std::set<int> answered;
  int delivered = 0;
  for (const auto& [n, out] : answers) {
    EXPECT_TRUE(out.starts_with("DELIVERED:alice") || out.starts_with("SPOOLED:alice"))
        << n << ": " << out;
    answered.insert(n);
    if (out.starts_with("DELIVERED:")) ++delivered;
  }
  std::string before;
  for (const auto& o : outputs) before += o;
  const std::string rest = print_alices_rest(box, answered, before);
  const auto printed = as_set(numbers_in_order(before + rest));
  int doubles = 0;
  for (int n : answered) {
    const auto count = printed.count(n);
    EXPECT_GE(count, 1u) << "message " << n << " lost (" << answers[n] << ")";
    if (count <= 1) continue;
    ++doubles;
    // The accepted window: its first showing was a killed listener's last line.
    EXPECT_EQ(count, 2u) << "message " << n;
    bool last_of_a_killed_one = false;
    for (const auto& o : outputs) {
      const auto shown = numbers_in_order(o);
      if (!shown.empty() && shown.back() == n) last_of_a_killed_one = true;
    }
    EXPECT_TRUE(last_of_a_killed_one) << "message " << n << " shown twice (" << answers[n] << ")";
  }
  // Some frames were handed over live; the soak is not a run of spooled messages only.
  EXPECT_GT(delivered, 0);
  EXPECT_GE(answered.size(), static_cast<std::size_t>(kSenders * kEach));
  std::cout << fmt::format(
      "{} messages ({} DELIVERED), {} kills ({} while a sender waited), {} shown twice\n",
      answered.size(), delivered, kills.load(), kills_while_sending, doubles);
}

}  // namespace
}  // namespace yav::e2e
