// What DELIVERED and SPOOLED promise, with real processes: whatever happens to the
// listener (a stalled sender, SIGKILL, SIGSTOP, a reader that takes nothing), every message
// answered DELIVERED or SPOOLED is printed exactly once. These reach the listener's socket
// by hand and watch it through /proc.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hidden_processes_posix.h"
#include "e2e/support/messages.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/sanitized_build.h"
#include "e2e/support/spool_rows.h"
#include "transport/wire_frame.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::unique_ptr<Process> start_send(const Sandbox& box, const std::string& target,
                                    const std::string& from, const std::string& body) {
  Process::Options o = sandbox_options(box);
  o.input = body;
  return std::make_unique<Process>(std::vector<std::string>{yav_binary(), "send", target, from}, o);
}

/// One field of /proc/<pid>/stat after the name: 0 is the state.
std::string stat_field(std::uint32_t pid, int index) {
  std::string text = read_file(fmt::format("/proc/{}/stat", pid));
  auto close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream in(text.substr(close + 2));
  std::string field;
  for (int i = 0; i <= index && (in >> field); ++i) {
  }
  return field;
}

/// True when `pid` sits in poll(2): a sender waiting for the listener's answer, or a
/// listener waiting for work (outside the moment between printing and answering).
bool in_poll(std::uint32_t pid) {
  std::string call = read_file(fmt::format("/proc/{}/syscall", pid));
  return call.starts_with("7 ") || call.starts_with("271 ");
}

/// Stops `pid` and waits until it is stopped.
void stop(std::uint32_t pid) {
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  wait_until([&] { return stat_field(pid, 0) == "T"; });
}

int connect_to(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// The numbers of the messages "n=<k> …" that a reader of `out` gets whole.
std::multiset<int> numbers_printed(const std::string& out) {
  const auto in_order = numbers_in_order(out);
  return {in_order.begin(), in_order.end()};
}

/// Reads `listener` until every number of `expected` is printed, counting `before` (what an
/// earlier listener printed); false when that does not happen in time.
bool read_until_printed(Process& listener, const std::set<int>& expected,
                        const std::string& before = "") {
  return wait_until([&] {
    listener.wait_out_line([](const std::string&) { return false; }, std::chrono::milliseconds(50));
    auto got = numbers_printed(ended(before) + listener.out());
    return std::all_of(expected.begin(), expected.end(), [&](int n) { return got.count(n) > 0; });
  });
}

/// Sends alice `count` messages "n=<k> …" of `size` more bytes at once, one process each,
/// and returns the numbers answered DELIVERED or SPOOLED. Only the senders' own pipes are
/// read meanwhile, never the listener's.
std::set<int> send_at_once(const Sandbox& box, int count, std::size_t size) {
  std::vector<std::unique_ptr<Process>> senders;
  for (int i = 0; i < count; ++i) {
    senders.push_back(
        start_send(box, "alice", "bob", fmt::format("n={} {}", i, std::string(size, 'x'))));
  }
  std::set<int> answered;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(senders[i]->wait_exit(), 0) << senders[i]->err();
    if (senders[i]->out().starts_with("DELIVERED:") || senders[i]->out().starts_with("SPOOLED:")) {
      answered.insert(i);
    }
  }
  return answered;
}

/// Starts a listener for `id`, waits until it has printed every number of `expected` and
/// one more message sent live after them (any double would come before it), and returns
/// what it printed.
std::string print_the_rest(const Sandbox& box, const std::string& id, const std::set<int>& expected,
                           const std::string& before = "") {
  auto last = listen(box, {"poll", id});
  // The listener's output is read while the last message is sent: a listener whose reader
  // takes nothing takes no frames, and what it prints first may be more than a pipe holds.
  auto closer = start_send(box, id, "closer", "the end");
  EXPECT_TRUE(last->wait_out_line(contains(">the end</EVENT>")));
  EXPECT_EQ(closer->wait_exit(), 0);
  EXPECT_EQ(closer->out(), fmt::format("DELIVERED:{}\n", id)) << closer->err();
  EXPECT_TRUE(read_until_printed(*last, expected, before));
  last->terminate();
  EXPECT_EQ(last->wait_exit(), 0);
  return last->out();
}

/// A listener of alice at the test gate, and one sender of `body` whose frame it will hold
/// before showing it; each end waits there until the test lets it go (`sender-go`,
/// `listener-go`).
struct GatedSend {
  fs::path gate;
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<Process> listener;
  std::unique_ptr<Process> sender;
};

GatedSend start_gated_send(const Sandbox& box, const std::string& body) {
  GatedSend g;
  g.gate = box.root() / "gate";
  fs::create_directories(g.gate);
  g.env = {{"YAV_TEST_FRAME_GATE", g.gate.string()}};
  g.listener = listen(box, {"poll", "alice"}, g.env);
  Process::Options o = sandbox_options(box);
  o.env = box.environment(g.env);
  o.input = body;
  g.sender =
      std::make_unique<Process>(std::vector<std::string>{yav_binary(), "send", "alice", "bob"}, o);
  return g;
}

void expect_each_once(const std::multiset<int>& printed, const std::set<int>& answered) {
  for (int n : answered) EXPECT_EQ(printed.count(n), 1u) << "message " << n;
  for (int n : printed) EXPECT_TRUE(answered.count(n)) << "message " << n << " printed unasked";
}

TEST(Delivery, ASenderStalledPastTheListenersLimitIsToldNothingWasTaken) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  const std::string address = registered_address(box.yavery(), "alice");
  int fd = connect_to(address);
  ASSERT_GE(fd, 0);
  // Held up after its connect for longer than the listener gives one connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string payload = "__REPLY_TO__:bob\nn=1 stalled\n";
  std::string frame = {0, 0, 0, static_cast<char>(payload.size())};
  frame += payload;
  // Taken only when the whole frame went out and the listener then closed in order; a
  // reset at any step means it was not.
  bool taken =
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
      ::shutdown(fd, SHUT_WR) == 0;
  char c;
  if (taken) taken = ::recv(fd, &c, 1, 0) == 0;
  ::close(fd);
  EXPECT_FALSE(taken);

  EXPECT_EQ(run_yav(box, {"send", "alice", "bob"}, "after").out, "DELIVERED:alice\n");
  EXPECT_TRUE(alice->wait_out_line(contains(">after</EVENT>")));
  EXPECT_THAT(alice->out(), testing::Not(HasSubstr("stalled")));

  // The real sender, held up between its connect and its frame (strace delays the send: the
  // second sendto, after the question to the kernel about who owns the port).
  // LeakSanitizer cannot look for leaks in a process that is already traced.
  Process::Options o = sandbox_options(box);
  o.env = box.environment(address_sanitizer_options("detect_leaks=0"));
  o.input = "n=2 held up";
  Process held({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                "inject=sendto:delay_enter=2100000:when=2", yav_binary(), "send", "alice", "bob"},
               o);
  ASSERT_EQ(held.wait_exit(), 0) << held.err();
  if (held.err().find("PTRACE") != std::string::npos) GTEST_SKIP() << "no ptrace here";
  EXPECT_THAT(held.out(), StartsWith("SPOOLED:alice"));
  alice->terminate();
  ASSERT_EQ(alice->wait_exit(), 0);
  expect_each_once(
      numbers_printed(ended(alice->out()) + print_the_rest(box, "alice", {2}, alice->out())), {2});
}

// A listener held between its look at the sender (still waiting) and its answer until the
// sender's wait has run out and the sender has said its word: the message is shown once in
// all, live or from the spool, and the sender's word says it was not confirmed in time. A
// listener killed while held loses nothing. The same text sent again on purpose is shown
// again.
TEST(Delivery, AMessageWhoseAnswerComesLateIsShownOnce) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "listener killed before showing" : "listener shows late");
    Sandbox box;
    auto [gate, gated, alice, sender] = start_gated_send(box, "n=1 late");
    ASSERT_TRUE(wait_until([&] { return fs::exists(gate / "listener-looked"); }));
    // The sender's wait ends now (as its time-out would), while the listener is held.
    write_file(gate / "sender-go", "");
    ASSERT_EQ(sender->wait_exit(), 0) << sender->err();
    EXPECT_EQ(sender->out(),
              "SPOOLED:alice (its listener was handed the whole message but did not confirm it "
              "in time; it is shown once, live or from its spool)\n");
    if (killed) {
      alice->kill();
      alice->wait_exit();
    } else {
      write_file(gate / "listener-go", "");
      EXPECT_TRUE(alice->wait_out_line(contains(">n=1 late</EVENT>"))) << alice->out();
      // Sent again on purpose: shown again (this time neither end is held).
      fs::remove(gate / "sender-go");
      write_file(gate / "listener-go", "");
      auto again = run_yav(box, {"send", "alice", "bob"}, "n=1 late", gated);
      EXPECT_EQ(again.out, "DELIVERED:alice\n") << again.err;
      EXPECT_TRUE(wait_until([&] {
        alice->wait_out_line([](const std::string&) { return false; }, 50ms);
        return numbers_printed(alice->out()).count(1) == 2;
      })) << alice->out();
      alice->terminate();
      EXPECT_EQ(alice->wait_exit(), 0);
    }
    const std::string live = ended(alice->out());
    const auto printed = numbers_printed(live + print_the_rest(box, "alice", {1}, live));
    EXPECT_EQ(printed.count(1), killed ? 1u : 2u) << live;
  }
}

// A ring whose answer is larger than its reader takes at once, and whose reader pauses until
// the answer's sender has given up waiting: the ring prints it, and no listener of the asker
// gets it again from the spool.
TEST(Delivery, ARingsAnswerWrittenPastItsSendersWaitIsShownOnce) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  Process::Options question = sandbox_options(box);
  question.input = "ready?";
  Process ring({yav_binary(), "ring", "alice", "bob"}, question);
  ASSERT_TRUE(alice->wait_out_line(contains(">ready?</EVENT>"))) << alice->out();
  // The answer is more than the ring's output pipe holds, and the test reads none of it yet.
  auto answer =
      run_yav(box, {"send", "--reply-to", "bob", "alice"}, "n=5 " + std::string(200 * 1024, 'y'));
  EXPECT_EQ(answer.exit_code, 0) << answer.err;
  EXPECT_THAT(answer.out, StartsWith("SPOOLED:bob (its listener was handed the whole message"));
  EXPECT_EQ(ring.wait_exit(), 0) << ring.err();
  EXPECT_EQ(numbers_printed(ring.out()).count(5), 1u);
  const auto printed = numbers_printed(ring.out() + print_the_rest(box, "bob", {}));
  EXPECT_EQ(printed.count(5), 1u);
}

/// The frame of message "n=<n> <what>" from bob, written whole on a new connection to
/// `address`; the open socket, or -1.
int write_whole_frame(const std::string& address, int n, const std::string& what) {
  int fd = connect_to(address);
  if (fd < 0) return -1;
  const std::string payload = fmt::format("__REPLY_TO__:bob\nn={} {}\n", n, what);
  std::string frame = {0, 0, static_cast<char>(payload.size() >> 8),
                       static_cast<char>(payload.size() & 0xff)};
  frame += payload;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Senders that write a whole frame and then neither read nor close (stopped, or hung at that
// moment) leave the listener without their answer to its close. Waiting for those answers
// holds up no other sender: one that comes after forty of them is answered DELIVERED, and
// every message is shown once.
TEST(Delivery, SendersThatStallAfterTheirFrameHoldUpNoLaterSender) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  const std::string address = registered_address(box.yavery(), "alice");
  std::vector<int> stalled;
  std::set<int> expected;
  for (int i = 0; i < 40; ++i) {
    const int fd = write_whole_frame(address, i, "stalled");
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
    expected.insert(i);
  }
  auto sent = run_yav(box, {"send", "alice", "bob"}, "n=100 after them");
  EXPECT_EQ(sent.out, "DELIVERED:alice\n") << sent.err;
  expected.insert(100);
  EXPECT_TRUE(read_until_printed(*alice, expected)) << alice->out();
  for (int fd : stalled) ::close(fd);
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0);
  expect_each_once(
      numbers_printed(ended(alice->out()) + print_the_rest(box, "alice", expected, alice->out())),
      expected);
}

/// How many descriptors process `pid` holds open.
std::size_t open_descriptors(std::uint32_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A listener killed after it accepted a connection and before the frame came took nothing,
// and its sender must not read that as the orderly close that says a frame was taken.
TEST(Delivery, AListenerKilledBeforeTheFrameCameIsNoListenerThatTookIt) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  const std::string address = registered_address(box.yavery(), "alice");
  const std::size_t before = open_descriptors(alice->pid());
  int fd = connect_to(address);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_until([&] { return open_descriptors(alice->pid()) > before; }));
  alice->kill();
  alice->wait_exit();
  const std::string payload = "__REPLY_TO__:bob\nn=1 too late\n";
  std::string frame = {0, 0, 0, static_cast<char>(payload.size())};
  frame += payload;
  // Taken, as a sender reads it: the whole frame went out, and then came an orderly close.
  bool taken =
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  char c;
  if (taken) taken = ::recv(fd, &c, 1, 0) == 0;
  ::close(fd);
  EXPECT_FALSE(taken);
}

// A ring keeps another sender's frame as a listener does, the row together with what tells
// its sender it was taken: killed between keeping it and answering, it leaves the message
// once, and its sender says DELIVERED.
TEST(Delivery, ARingKilledBetweenKeepingAFrameAndAnsweringLeavesItOnce) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  const fs::path gate = box.root() / "gate";
  fs::create_directories(gate);
  write_file(gate / "kept-hold", "");
  Process::Options o = sandbox_options(box);
  o.env = box.environment({{"YAV_TEST_FRAME_GATE", gate.string()}});
  o.input = "question";
  Process ring({yav_binary(), "ring", "alice", "bob"}, o);
  ASSERT_TRUE(alice->wait_out_line(contains(">question</EVENT>"))) << alice->out();
  // Not the answer: the ring keeps it for bob, then is held before its answer.
  auto carol = start_send(box, "bob", "carol", "n=7 for bob");
  ASSERT_TRUE(wait_until([&] { return fs::exists(gate / "kept-looked"); })) << ring.err();
  ring.kill();
  ring.wait_exit();
  EXPECT_EQ(carol->wait_exit(), 0) << carol->err();
  EXPECT_EQ(carol->out(), "DELIVERED:bob\n") << carol->err();
  expect_each_once(numbers_printed(print_the_rest(box, "bob", {7})), {7});
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0);
}

// A row held for a listener that dies while another listener of the id runs, the spool left
// untouched: the running listener shows it, once.
TEST(Delivery, ARowHeldByAListenerThatDiesIsShownByTheOneThatRuns) {
  Sandbox box;
  auto [gate, gated, first, sender] = start_gated_send(box, "n=3 held");
  ASSERT_TRUE(wait_until([&] { return fs::exists(gate / "listener-looked"); }));
  write_file(gate / "sender-go", "");
  ASSERT_EQ(sender->wait_exit(), 0) << sender->err();
  ASSERT_THAT(sender->out(), StartsWith("SPOOLED:alice (its listener was handed"));
  // Files this old are trusted unchanged: nothing brings a listener back to the spool but
  // its own look at the held rows.
  for (const char* name : {"spool.db", "spool.db-wal"}) {
    std::error_code ec;
    fs::last_write_time(box.yavery() / "alice" / name,
                        fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
  }
  // The second listener has looked at the spool (two passes) while the first still held it.
  auto second = listen(box, {"poll", "alice"});
  for (int n : {4, 5}) {
    const std::string body = fmt::format("n={} ping", n);
    ASSERT_EQ(run_yav(box, {"send", "alice", "carol"}, body).out, "DELIVERED:alice\n");
    ASSERT_TRUE(second->wait_out_line(contains(body + "</EVENT>"))) << second->out();
  }
  first->kill();
  first->wait_exit();
  EXPECT_TRUE(second->wait_out_line(contains(">n=3 held</EVENT>"), std::chrono::minutes(1)))
      << second->out();
  second->terminate();
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(numbers_printed(ended(first->out()) + second->out()).count(3), 1u);
}

/// Runs `sql` on the spool of `perch`; the first column of its first row, or -1.
std::int64_t on_spool(const fs::path& perch, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t first = -1;
  if (sqlite3_open_v2((perch / "spool.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt* st = nullptr;
    const char* tail = sql.c_str();
    while (*tail && sqlite3_prepare_v2(db, tail, -1, &st, &tail) == SQLITE_OK && st) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (first == -1) first = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return first;
}

// A sender that cannot read the claims on its frame's key before it writes the frame takes
// none when it settles, so a claim that an earlier frame of the same text through the same
// two ports left there (its sender saw the listener's answer after all) is not taken for its
// own. Its listener, stopped until the sender gave up, never shows the frame; the sender says
// its message waits, and it is shown once.
TEST(Delivery, ASenderThatCannotReadTheClaimsOnItsKeyTakesNone) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  const fs::path perch = box.yavery() / "alice";
  ASSERT_TRUE(wait_until([&] { return fs::exists(perch / "spool.db"); }));
  const std::string address = registered_address(box.yavery(), "alice");
  const std::string listener_port = address.substr(address.rfind(':') + 1);
  const std::string body = "n=1 its claims unread";
  // The frame's digest (FNV-1a of its payload), and a claim of it through every sender port.
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (unsigned char c : "__REPLY_TO__:bob\n" + body + "\n") {
    digest ^= c;
    digest *= 0x100000001b3ULL;
  }
  on_spool(perch,
           fmt::format("CREATE TABLE IF NOT EXISTS frame_claims (frame_key TEXT PRIMARY KEY, "
                       "claimed_at INTEGER NOT NULL);"
                       "CREATE TABLE IF NOT EXISTS frame_claim_list (id INTEGER PRIMARY KEY "
                       "AUTOINCREMENT, frame_key TEXT NOT NULL, claimed_at INTEGER NOT NULL, "
                       "made_at INTEGER NOT NULL);"
                       "WITH RECURSIVE port(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM port "
                       "WHERE n < 65535) INSERT INTO frame_claim_list (frame_key, claimed_at, "
                       "made_at) SELECT '{}:' || n || ':{:016x}', 1, CAST(strftime('%s', 'now') AS "
                       "INTEGER) FROM port;"
                       "INSERT OR REPLACE INTO frame_claims SELECT frame_key, claimed_at FROM "
                       "frame_claim_list;",
                       listener_port, digest));
  ASSERT_EQ(on_spool(perch, "SELECT COUNT(*) FROM frame_claim_list"), 65535);
  // The claims cannot be read: a journal that is no file makes every open of the spool fail.
  const fs::path journal = perch / "spool.db-journal";
  fs::create_directory(journal);
  stop(alice->pid());
  const fs::path gate = box.root() / "gate";
  fs::create_directories(gate);
  Process::Options o = sandbox_options(box);
  o.env = box.environment({{"YAV_TEST_FRAME_GATE", gate.string()}, {"QVL_TRACE", "1"}});
  o.input = body;
  Process sender({yav_binary(), "send", "alice", "bob"}, o);
  ASSERT_TRUE(sender.wait_err_line(contains("claims not read")).has_value()) << sender.err();
  // The spool is open to the settling again; the sender's wait ends now.
  fs::remove(journal);
  write_file(gate / "sender-go", "");
  ASSERT_EQ(sender.wait_exit(), 0) << sender.err();
  EXPECT_THAT(sender.out(), StartsWith("SPOOLED:alice (its listener was handed"));
  // The claim there was on its key: it held its message instead of taking it.
  EXPECT_EQ(on_spool(perch,
                     "SELECT COUNT(*) FROM held_frames h JOIN frame_claim_list l ON l.frame_key "
                     "= h.frame_key"),
            1);
  ::kill(static_cast<pid_t>(alice->pid()), SIGCONT);
  EXPECT_TRUE(alice->wait_out_line(contains(">" + body + "</EVENT>"), std::chrono::minutes(1)))
      << alice->out();
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0);
  expect_each_once(
      numbers_printed(ended(alice->out()) + print_the_rest(box, "alice", {1}, alice->out())), {1});
}

// The test gate cannot hold a listener against its stop signals: terminated while held, it
// goes on with the frame (its sender says DELIVERED) and ends.
TEST(Delivery, AListenerHeldAtTheTestGateStillEndsOnItsSignal) {
  Sandbox box;
  auto [gate, gated, alice, sender] = start_gated_send(box, "n=1 held");
  ASSERT_TRUE(wait_until([&] { return fs::exists(gate / "listener-looked"); }));
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0) << alice->err();
  EXPECT_EQ(sender->wait_exit(), 0) << sender->err();
  // Shown, or kept in the spool when the signal cut its line short.
  EXPECT_EQ(sender->out(), "DELIVERED:alice\n");
  expect_each_once(
      numbers_printed(ended(alice->out()) + print_the_rest(box, "alice", {1}, alice->out())), {1});
}

TEST(Delivery, ListenerKilledWithFramesWaitingLosesNone) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  stop(alice->pid());
  std::vector<std::unique_ptr<Process>> senders;
  for (int i = 0; i < 4; ++i) {
    senders.push_back(start_send(box, "alice", "bob", fmt::format("n={}", i)));
  }
  // Every frame sits in the frozen listener's socket, its sender waiting for the answer.
  for (auto& s : senders) ASSERT_TRUE(wait_until([&] { return in_poll(s->pid()); }));
  alice->kill();
  EXPECT_EQ(alice->wait_exit(), -1);
  std::set<int> answered;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(senders[i]->wait_exit(), 0) << senders[i]->err();
    EXPECT_THAT(senders[i]->out(), StartsWith("SPOOLED:alice"));
    answered.insert(i);
  }
  expect_each_once(numbers_printed(ended(alice->out()) + print_the_rest(box, "alice", answered)),
                   answered);
}

// Sixteen senders of numbered messages while the listener is killed and restarted every
// few hundred milliseconds. The kills land while the listener waits (with frames in its
// socket and rows in its spool), never in the moment between writing a line and answering
// its sender, which is the one window where a message can be printed twice.
TEST(Delivery, ChurnOfKillsAndRestartsLosesNothingAndDoublesNothing) {
  Sandbox box;
  constexpr int kSenders = 16;
  constexpr int kEach = 25;
  std::mutex lock;
  std::set<int> answered;
  std::vector<std::string> failures;
  std::atomic<int> running{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const int n = s * kEach + i;
        auto r = run_yav(box, {"send", "alice", fmt::format("s{}", s)}, fmt::format("n={}", n));
        std::lock_guard<std::mutex> g(lock);
        if (r.exit_code == 0 &&
            (r.out.starts_with("DELIVERED:") || r.out.starts_with("SPOOLED:"))) {
          answered.insert(n);
        } else {
          failures.push_back(fmt::format("{}: {} {}", n, r.out, r.err));
        }
      }
      --running;
    });
  }
  std::string printed;
  std::mt19937 random(12345);
  int kills = 0;
  while (running > 0) {
    auto alice = listen(box, {"poll", "alice"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
    for (;;) {
      stop(alice->pid());
      if (in_poll(alice->pid())) break;
      ::kill(static_cast<pid_t>(alice->pid()), SIGCONT);
      std::this_thread::yield();
    }
    alice->kill();
    alice->wait_exit();
    printed += ended(alice->out());
    ++kills;
  }
  for (auto& t : senders) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(kills, 1);
  expect_each_once(numbers_printed(printed + print_the_rest(box, "alice", answered, printed)),
                   answered);
}

// A reader that takes nothing: the listener prints what fits, keeps the rest, takes no
// frames meanwhile, and still ends at once when stopped or terminated.
TEST(Delivery, ListenerWhoseReaderStallsKeepsEveryMessageAndStillEnds) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  // 3 KB messages, more than the pipe holds; nobody reads the listener's output.
  const std::set<int> answered = send_at_once(box, 40, 3000);
  EXPECT_EQ(answered.size(), 40u);
  // The listener ends by itself on `stop`, without being killed.
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  EXPECT_EQ(alice->wait_exit(), 0) << alice->err();
  expect_each_once(
      numbers_printed(ended(alice->out()) + print_the_rest(box, "alice", answered, alice->out())),
      answered);
}

// A reader that stalls in the middle of a long message and later reads again. What was cut
// stays a line of its own: the message is printed again whole, and nothing that follows is
// glued to the cut line, where a reader would take it for the cut message's rest.
TEST(Delivery, AReaderBackFromAStallGetsNoLineGluedToACutOne) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice"});
  // Each message is many lines, more than one write to the pipe, and a few fill it.
  const std::set<int> answered = send_at_once(box, 8, 20000);
  EXPECT_EQ(answered.size(), 8u);
  // The reader takes output again.
  EXPECT_TRUE(read_until_printed(*alice, answered)) << alice->err();
  EXPECT_THAT(alice->err(), HasSubstr("standard output takes nothing"));
  std::istringstream in(alice->out());
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find("<EVENT");
    EXPECT_EQ(line.find("<EVENT", first + 1), std::string::npos) << line.substr(0, 200);
  }
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0);
}

/// The most the process has held resident (VmHWM), in KiB; 0 when it cannot be read.
std::uint64_t peak_resident_kib(std::uint32_t pid) {
  std::istringstream in(read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Senders that each bring a largest frame less its last byte, and connect again whenever the
// listener lets one go, would drive a listener that reads them all to gigabytes. It holds a
// few frames' worth at a time, and a real sender among them still gets its message through.
TEST(Delivery, HoggingSendersNeitherBloatTheListenerNorKeepARealSenderOut) {
  Sandbox box;
  // AddressSanitizer would keep the frames the listener frees resident, in its quarantine.
  auto alice = listen(box, {"poll", "alice"}, address_sanitizer_options("quarantine_size_mb=0"));
  const std::string address = registered_address(box.yavery(), "alice");
  constexpr std::uint32_t kLargest = transport::kMaxFramePayload;
  std::string frame = {static_cast<char>(kLargest >> 24), static_cast<char>(kLargest >> 16),
                       static_cast<char>(kLargest >> 8), static_cast<char>(kLargest)};
  frame += std::string(kLargest - 1, 'h');

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> pushed{0};
  auto hog = [&] {
    while (!done) {
      int fd = connect_to(address);
      if (fd < 0) continue;
      // Short send time-outs, so the hog notices the end of the test.
      timeval tick{0, 100'000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      std::size_t sent = 0;
      while (!done && sent < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          pushed += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          break;  // reset by the listener
        }
      }
      // Then it holds the connection until the listener lets it go.
      char c;
      while (!done) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
      ::close(fd);
    }
  };
  std::vector<std::thread> hogs;
  for (int i = 0; i < 16; ++i) hogs.emplace_back(hog);
  // The listener has been offered more than it holds before the real sender comes.
  EXPECT_TRUE(wait_until([&] { return pushed >= 5ull * kLargest; }, std::chrono::minutes(2)))
      << pushed;
  auto sent = run_yav(box, {"send", "alice", "bob"}, "n=1 among hogs");
  std::uint64_t offered = pushed;
  const std::uint64_t peak_kib = peak_resident_kib(alice->pid());
  done = true;
  for (auto& t : hogs) t.join();

  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_THAT(sent.out, testing::AnyOf(StartsWith("DELIVERED:alice"), StartsWith("SPOOLED:alice")));
  // Whichever road it took, the listener prints it.
  EXPECT_TRUE(alice->wait_out_line(contains(">n=1 among hogs</EVENT>"), std::chrono::minutes(1)))
      << alice->out();
  // Reading every hog would hold 16 frames (256 MiB) at once; four are 64 MiB.
  EXPECT_GT(peak_kib, 0u);
  EXPECT_LT(peak_kib, 128u * 1024) << "offered " << offered / (1 << 20) << " MiB";
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0);
}

TEST(Delivery, SignalsEndAListenerPromptlyWhateverItWaitsFor) {
  Sandbox box;
  // A long accept time-out, and a reader that takes nothing while a message waits.
  auto patient = listen(box, {"poll", "alice", "--timeout", "60000"});
  auto stalled = listen(box, {"poll", "bob"});
  ASSERT_EQ(run_yav(box, {"send", "bob", "carol"}, std::string(70000, 'y')).exit_code, 0);
  for (auto* p : {patient.get(), stalled.get()}) {
    p->terminate();
    // Waited for without reading its output, which would free the stalled one.
    EXPECT_TRUE(wait_until([&] { return stat_field(p->pid(), 0) == "Z"; })) << p->err();
    EXPECT_EQ(p->wait_exit(), 0);
  }
}

TEST(Delivery, AZeroTimeOutDoesNotSpin) {
  Sandbox box;
  auto alice = listen(box, {"poll", "alice", "--timeout", "0"});
  auto ticks = [&] {
    return std::stol(stat_field(alice->pid(), 11)) + std::stol(stat_field(alice->pid(), 12));
  };
  const long before = ticks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A spinning listener burns most of a core; a waiting one a few ticks.
  EXPECT_LT(ticks() - before, ::sysconf(_SC_CLK_TCK) / 2);
  EXPECT_EQ(run_yav(box, {"send", "alice", "bob"}, "still listening").out, "DELIVERED:alice\n");
  EXPECT_TRUE(alice->wait_out_line(contains(">still listening</EVENT>")));
}

// Spooled rows are marked only once printed: a listener stopped while its reader is slow
// leaves the rest for the next one.
TEST(Delivery, SpooledRowsSurviveAListenerStoppedWhilePrintingThem) {
  Sandbox box;
  std::set<int> answered;
  for (int i = 0; i < 30; ++i) {
    auto r =
        run_yav(box, {"send", "alice", "bob"}, fmt::format("n={} {}", i, std::string(20000, 'z')));
    ASSERT_THAT(r.out, StartsWith("SPOOLED:alice"));
    answered.insert(i);
  }
  auto first = listen(box, {"poll", "alice"});
  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  EXPECT_EQ(first->wait_exit(), 0) << first->err();
  expect_each_once(
      numbers_printed(ended(first->out()) + print_the_rest(box, "alice", answered, first->out())),
      answered);
}

/// Puts a row for `id` into the registry of `yavery` (which a listener has made), as a
/// listener killed without cleaning up leaves it.
void plant_row(const fs::path& yavery, const std::string& id, const std::string& address,
               std::uint32_t pid) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((yavery / ".registry").c_str(), &db), SQLITE_OK);
  const std::string sql = fmt::format(
      "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('{}', '{}', {}, 'now')",
      id, address, pid);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A listener killed without cleaning up leaves its row; since then its pid may name any
// process and its port belong to another listener of the same user. A frame for alice goes
// only to alice's listener of this home: bob never prints it, and the row that led there
// is dropped.
TEST(Delivery, ARowWhosePidIsNotTheTargetsListenerLeadsNowhere) {
  Sandbox box;
  Sandbox elsewhere;
  auto bob = listen(box, {"poll", "bob", "listen"});
  auto alice_elsewhere = listen(elsewhere, {"poll", "alice", "listen"});
  const std::string bobs_port = registered_address(box.yavery(), "bob");
  ASSERT_FALSE(bobs_port.empty());
  Process other_program({"/usr/bin/sleep", "600"}, sandbox_options(box));
  struct Case {
    std::string what;
    std::uint32_t pid;
  };
  const Case cases[] = {{"bob's listener", bob->pid()},
                        {"another program", other_program.pid()},
                        {"alice's listener of another home", alice_elsewhere->pid()}};
  for (const auto& c : cases) {
    plant_row(box.yavery(), "alice", bobs_port, c.pid);
    auto sent = send(box, "alice", "carol", "for alice only, row of " + c.what);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(sent.out, StartsWith("SPOOLED:alice")) << c.what << "\n" << sent.err;
    EXPECT_EQ(registered_address(box.yavery(), "alice"), "") << c.what;
  }
  // bob is served as before, and printed nothing of alice's.
  EXPECT_EQ(send(box, "bob", "carol", "for bob").out, "DELIVERED:bob\n");
  EXPECT_TRUE(bob->wait_out_line(contains(msg_line("carol", "for bob")))) << bob->out();
  EXPECT_THAT(bob->out(), Not(HasSubstr("for alice only")));
  EXPECT_EQ(spool_rows(box.yavery() / "alice").size(), std::size(cases));
  other_program.kill();
  bob->terminate();
  alice_elsewhere->terminate();
}

// A listener started under another name is this program's all the same, and a message to
// it goes live: started through a link, or through the link of an install whose file bears
// its version (yav -> yav-1.11.22), from which the sender runs too.
TEST(Delivery, AListenerStartedUnderAnotherNameIsReached) {
  Sandbox box;
  const fs::path bin = box.root() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(yav_binary(), bin / "yv");
  fs::copy_file(yav_binary(), bin / "yav-1.11.22");
  fs::create_symlink("yav-1.11.22", bin / "yav");
  struct Case {
    std::string what;
    fs::path listener;
    fs::path sender;
  };
  const Case cases[] = {{"started through a link", bin / "yv", yav_binary()},
                        {"started through an install's link", bin / "yav", bin / "yav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Process alice({c.listener.string(), "poll", "alice"}, sandbox_options(box));
    ASSERT_TRUE(alice.wait_err_line(contains("READY:alice"))) << alice.err();
    Process::Options o = sandbox_options(box);
    o.input = "under another name";
    Process sender({c.sender.string(), "send", "alice", "carol"}, o);
    EXPECT_EQ(sender.wait_exit(), 0) << sender.err();
    EXPECT_EQ(sender.out(), "DELIVERED:alice\n") << sender.err();
    EXPECT_TRUE(alice.wait_out_line(contains(msg_line("carol", "under another name"))))
        << alice.out();
    alice.terminate();
    EXPECT_EQ(alice.wait_exit(), 0);
  }
}

// A process table that hides the row's process (as it is from a user namespace) tells
// nothing about it: the sender keeps the row and leaves the message to the spool, from
// which the listener prints it once.
TEST(Delivery, ARowWhoseProcessCannotBeSeenStaysAndTheMessageWaitsInTheSpool) {
  if (auto why = cannot_hide_processes()) GTEST_SKIP() << *why;
  Sandbox box;
  auto alice = listen(box, {"poll", "alice", "listen"});
  const std::string address = registered_address(box.yavery(), "alice");
  ASSERT_FALSE(address.empty());
  Process::Options o = sandbox_options(box);
  o.input = "seen from a user namespace";
  Process sender(with_processes_hidden({yav_binary(), "send", "alice", "carol"}), o);
  EXPECT_EQ(sender.wait_exit(), 0) << sender.err();
  EXPECT_THAT(sender.out(), StartsWith("SPOOLED:alice")) << sender.err();
  EXPECT_EQ(registered_address(box.yavery(), "alice"), address);
  EXPECT_TRUE(alice->wait_out_line(contains(msg_line("carol", "seen from a user namespace"))))
      << alice->out();
  alice->terminate();
  EXPECT_EQ(alice->wait_exit(), 0);
}

}  // namespace
}  // namespace yav::e2e
