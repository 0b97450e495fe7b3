// The late acknowledgement's settlement with real processes, on every system: a sender and a
// listener tell "taken" from "gave up" by whether the other side closed in order or reset,
// so every message handed over is shown exactly once whatever the other side did, save one
// printed by a listener killed between showing it and recording that it did.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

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
  std::unique_ptr<Process> send(
      const Sandbox& box, const std::string& body,
      const std::map<std::string, std::optional<std::string>>& more = {}) const {
    Process::Options o = sandbox_options(box);
    auto vars = env;
    for (const auto& [k, v] : more) vars[k] = v;
    o.env = box.environment(vars);
    o.input = body;
    return std::make_unique<Process>(std::vector<std::string>{yav_binary(), "send", "alice", "bob"},
                                     o);
  }
};

fs::path alices_spool(const Sandbox& box) {
  return box.yavery() / "alice" / "spool.db";
}

/// A message that waits in alice's spool before she listens: the spool is there from the start.
void spool_a_first_message(const Sandbox& box) {
  auto first = run_yav(box, {"send", "alice", "bob"}, "the first");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(fs::exists(alices_spool(box)));
}

/// Runs `sql` on a spool as another program would; the first column of each row it gives.
std::vector<std::string> run_on_spool(const fs::path& spool, const std::string& sql) {
  std::vector<std::string> column;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(platform::utf8_of(spool).c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 60000);
  char* error = nullptr;
  EXPECT_EQ(
      sqlite3_exec(
          db, sql.c_str(),
          [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "NULL");
            return 0;
          },
          &column, &error),
      SQLITE_OK)
      << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return column;
}

/// A spool's write lock, held by another connection until destroyed.
class SpoolWriteLock {
 public:
  explicit SpoolWriteLock(const fs::path& spool) {
    EXPECT_EQ(sqlite3_open(platform::utf8_of(spool).c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 60000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~SpoolWriteLock() {
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  SpoolWriteLock(const SpoolWriteLock&) = delete;
  SpoolWriteLock& operator=(const SpoolWriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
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

// A frame whose sender gave up before the listener showed it is recorded as shown in the pass
// that shows it: a listener killed right after showing it, before its next pass, leaves
// nothing for the next listener to show again.
TEST(Settlement, AFrameWhoseSenderGaveUpIsRecordedInThePassThatShowsIt) {
  Sandbox box;
  Gated gated(box);
  auto alice = listen_alice(box, gated.env);
  auto sender = gated.send(box, "n=4 its sender gone before it was shown");
  ASSERT_TRUE(wait_until([&] { return fs::exists(gated.gate / "listener-looked"); }, kPatient));
  write_file(gated.gate / "sender-go", "");
  ASSERT_EQ(sender->wait_exit(kPatient), 0) << sender->err();
  EXPECT_EQ(sender->out(), kUnconfirmed);
  // Held once it has shown the frame, before its next pass: killed there.
  write_file(gated.gate / "shown-hold", "");
  write_file(gated.gate / "listener-go", "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(gated.gate / "shown-looked"); }, kPatient));
  alice->kill();
  alice->wait_exit(kPatient);
  const std::string live = ended(alice->out());
  EXPECT_EQ(numbers_in_order(live), std::vector<int>{4});
  const auto printed = as_set(numbers_in_order(live + print_alices_rest(box, {4}, live)));
  EXPECT_EQ(printed.count(4), 1u) << live;
}

// A late answer while another connection holds the spool's write lock past the busy wait, on
// either side: the sender goes on trying to settle (it never stores a plain row in the
// frame's place) and says how it ended; the listener keeps the frame it showed out until it
// can record that, and the message is shown once.
TEST(Settlement, ALateAnswerWhileTheSpoolIsLockedIsShownOnceAndTheSenderSaysHow) {
  Sandbox box;
  spool_a_first_message(box);
  Gated gated(box);
  auto env = gated.env;
  env["QVL_TRACE"] = "1";
  auto alice = listen_alice(box, env);
  auto sender = gated.send(box, "n=5 settled past a held lock", {{"QVL_TRACE", "1"}});
  ASSERT_TRUE(wait_until([&] { return fs::exists(gated.gate / "listener-looked"); }, kPatient));
  {
    SpoolWriteLock lock(alices_spool(box));
    // The sender gives up and finds the spool locked past its busy wait.
    write_file(gated.gate / "sender-go", "");
    ASSERT_TRUE(sender->wait_err_line(contains("deliver alice: not settled"), kPatient))
        << sender->err();
  }
  ASSERT_EQ(sender->wait_exit(kPatient), 0) << sender->err();
  EXPECT_EQ(sender->out(), kUnconfirmed);
  {
    // The listener shows it and finds the spool locked past its busy wait.
    SpoolWriteLock lock(alices_spool(box));
    write_file(gated.gate / "listener-go", "");
    ASSERT_TRUE(alice->wait_err_line(contains("but not noted as shown"), kPatient)) << alice->err();
  }
  ASSERT_TRUE(alice->wait_out_line(contains(">n=5 "), kPatient)) << alice->out();
  const std::string live = ended(alice->out());
  stop_alice(box, *alice);
  const auto printed = as_set(numbers_in_order(live + print_alices_rest(box, {5}, live)));
  EXPECT_EQ(printed.count(5), 1u) << live;
}

// A sender that cannot record a frame its listener did not confirm (the spool refuses the
// write) stores nothing in its place and says what happened; the listener, let go, shows the
// message once.
TEST(Settlement, ASenderThatCannotRecordAnUnconfirmedFrameSaysSo) {
  Sandbox box;
  spool_a_first_message(box);
  Gated gated(box);
  auto alice = listen_alice(box, gated.env);
  auto sender = gated.send(box, "n=6 not recorded by its sender");
  ASSERT_TRUE(wait_until([&] { return fs::exists(gated.gate / "listener-looked"); }, kPatient));
  run_on_spool(alices_spool(box),
               "CREATE TRIGGER full BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'database "
               "or disk is full'); END");
  write_file(gated.gate / "sender-go", "");
  EXPECT_EQ(sender->wait_exit(kPatient), 1);
  EXPECT_EQ(sender->out(), "");
  EXPECT_THAT(sender->err(),
              StartsWith("SEND_FAILED:message to alice not confirmed: its listener was handed the "
                         "whole message but did not confirm it in time, and it could not be "
                         "recorded in its spool"));
  run_on_spool(alices_spool(box), "DROP TRIGGER full");
  write_file(gated.gate / "listener-go", "");
  ASSERT_TRUE(alice->wait_out_line(contains(">n=6 "), kPatient)) << alice->out();
  const std::string live = ended(alice->out());
  stop_alice(box, *alice);
  const auto printed = as_set(numbers_in_order(live + print_alices_rest(box, {6}, live)));
  EXPECT_EQ(printed.count(6), 1u) << live;
}

// A row held for more than a day waits again only where its listener may never settle it: one
// that runs this very program file still holds the frame, goes on, and shows the message once;
// one that runs another copy (as a previous version's does) has the row wait again.
TEST(Settlement, ADayOldHeldRowWaitsAgainOnlyForAListenerOfAnotherFile) {
  for (const bool other_file : {false, true}) {
    SCOPED_TRACE(other_file ? "a listener of another file" : "a listener of this file");
    Sandbox box;
    Gated gated(box);
    fs::path program = platform::path_from_utf8(yav_binary());
    if (other_file) {
      const fs::path copy = box.root() / "older" / program.filename();
      fs::create_directories(copy.parent_path());
      fs::copy_file(program, copy);
      program = copy;
    }
    Process::Options o = sandbox_options(box);
    o.env = box.environment(gated.env);
    Process alice({platform::utf8_of(program), "poll", "alice"}, o);
    ASSERT_TRUE(alice.wait_err_line(contains("READY:alice"), kPatient)) << alice.err();
    auto sender = gated.send(box, "n=7 held for two days");
    ASSERT_TRUE(wait_until([&] { return fs::exists(gated.gate / "listener-looked"); }, kPatient));
    write_file(gated.gate / "sender-go", "");
    ASSERT_EQ(sender->wait_exit(kPatient), 0) << sender->err();
    EXPECT_EQ(sender->out(), kUnconfirmed);
    run_on_spool(alices_spool(box),
                 "UPDATE messages SET created_at = created_at - 2 * 86400 WHERE delivered = 2");
    // Any program of this version that opens the spool applies the day-old rule.
    EXPECT_EQ(run_yav(box, {"list"}).exit_code, 0);
    EXPECT_EQ(run_on_spool(alices_spool(box), "SELECT delivered FROM messages"),
              std::vector<std::string>{other_file ? "0" : "2"});
    if (other_file) {
      alice.kill();
      continue;
    }
    write_file(gated.gate / "listener-go", "");
    ASSERT_TRUE(alice.wait_out_line(contains(">n=7 "), kPatient)) << alice.out();
    const std::string live = ended(alice.out());
    stop_alice(box, alice);
    const auto printed = as_set(numbers_in_order(live + print_alices_rest(box, {7}, live)));
    EXPECT_EQ(printed.count(7), 1u) << live;
  }
}

// Six senders, listeners read by a reader slower than they send and killed at a random
// moment 2 to 9 s into their lives, a new one started after each kill; the senders go on
// until at least three listeners were killed and one message was handed over live (a loaded
// machine may spool every message of the first lives). Nothing answered DELIVERED or SPOOLED is
// lost, and a message is shown twice only where a killed listener showed it last, before it could
// record that it did.
TEST(Settlement, KilledListenersWithASlowReaderLoseNothingAndDoubleOnlyTheirLastLine) {
  Sandbox box;
  constexpr int kSenders = 6;
  constexpr int kEach = 12;
  constexpr int kKills = 3;
  // Past this many kills the senders stop, live or not: the test then says none went live.
  constexpr int kMostKills = 30;
  // Between two looks of the reader the senders bring more than a pipe holds: the listener
  // waits for its reader, and keeps in its spool what it cannot print in time.
  const std::string padding(20000, 'x');
  std::mutex lock;
  std::map<int, std::string> answers;
  std::atomic<int> kills{0};
  std::atomic<int> running{kSenders};
  std::atomic<int> sending{0};
  std::atomic<bool> any_live{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach || kills < kKills || (!any_live && kills < kMostKills); ++i) {
        const int n = s * 1000 + i;
        ++sending;
        auto r = run_yav(box, {"send", "alice", fmt::format("s{}", s)},
                         fmt::format("n={} {}", n, padding));
        --sending;
        if (r.exit_code == 0 && r.out.starts_with("DELIVERED:")) any_live = true;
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
