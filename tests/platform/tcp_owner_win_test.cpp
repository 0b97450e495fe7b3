#include "platform/win/tcp_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace yav::platform::win {
namespace {

using Row = std::optional<MIB_TCPROW_OWNER_PID>;

Row row(DWORD state, DWORD pid) {
  MIB_TCPROW_OWNER_PID r{};
  r.dwState = state;
  r.dwOwningPid = pid;
  return r;
}

// What the table says of a sender's peer right after its connect, as each read finds it. A
// loaded machine may not yet have finished the handshake on the listener's side: the
// connection then waits in the listener's queue, and no process holds it yet.
TEST(PeerOwner, AConnectionStillInItsListenersQueueIsTheListeners) {
  enum class Want { Pid, Gone, NoOwner };
  struct Case {
    const char* name;
    std::vector<Row> connection;  // each read in turn
    std::optional<Row> listener;  // none: it must not be read
    Want want;
    DWORD pid = 0;
  };
  const Row none;
  const Case cases[] = {
      {"held by a process", {row(MIB_TCP_STATE_ESTAB, 77)}, std::nullopt, Want::Pid, 77},
      {"no row", {none}, std::nullopt, Want::Gone},
      {"in use, no process named (wine)", {row(MIB_TCP_STATE_ESTAB, 0)}, std::nullopt,
       Want::NoOwner},
      {"waiting out its close", {row(MIB_TCP_STATE_TIME_WAIT, 0)}, std::nullopt, Want::Gone},
      {"closed by its process", {row(MIB_TCP_STATE_CLOSE_WAIT, 0)}, std::nullopt, Want::Gone},
      {"queued, still queued", {row(MIB_TCP_STATE_SYN_RCVD, 0), row(MIB_TCP_STATE_SYN_RCVD, 0)},
       row(MIB_TCP_STATE_LISTEN, 55), Want::Pid, 55},
      {"queued, taken since", {row(MIB_TCP_STATE_SYN_RCVD, 0), row(MIB_TCP_STATE_ESTAB, 66)},
       row(MIB_TCP_STATE_LISTEN, 55), Want::Pid, 66},
      {"queued, its listener closed since", {row(MIB_TCP_STATE_SYN_RCVD, 0), none}, none,
       Want::Gone},
      {"queued in a listener no process is named for (wine)",
       {row(MIB_TCP_STATE_SYN_RCVD, 0), row(MIB_TCP_STATE_SYN_RCVD, 0)},
       row(MIB_TCP_STATE_LISTEN, 0), Want::NoOwner},
      {"queued, then in use with no process named (wine)",
       {row(MIB_TCP_STATE_SYN_RCVD, 0), row(MIB_TCP_STATE_ESTAB, 0)},
       row(MIB_TCP_STATE_LISTEN, 55), Want::NoOwner},
      {"queued, then reset", {row(MIB_TCP_STATE_SYN_RCVD, 0), row(MIB_TCP_STATE_TIME_WAIT, 0)},
       row(MIB_TCP_STATE_LISTEN, 55), Want::Gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t connection_reads = 0;
    bool listener_read = false;
    auto got = peer_owner_pid(
        [&]() -> tl::expected<Row, SocketError> {
          return c.connection.at(std::min(connection_reads++, c.connection.size() - 1));
        },
        [&]() -> tl::expected<Row, SocketError> {
          listener_read = true;
          return c.listener.value_or(Row{});
        });
    EXPECT_EQ(listener_read, c.listener.has_value());
    EXPECT_EQ(connection_reads, c.connection.size());
    switch (c.want) {
      case Want::Pid:
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.pid);
        break;
      case Want::Gone:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().peer_gone) << got.error().message;
        EXPECT_FALSE(got.error().names_no_owner);
        break;
      case Want::NoOwner:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().names_no_owner) << got.error().message;
        EXPECT_FALSE(got.error().peer_gone);
        break;
    }
  }
}

// A connection's row is looked for among the connections in use first; the whole table, slow
// to read under wine, only when it is not there.
TEST(PeerOwner, TheWholeTableIsReadOnlyForARowTheConnectedOnesLack) {
  const SocketError failed{"GetExtendedTcpTable: no memory", ENOMEM, false};
  struct Case {
    const char* name;
    tl::expected<Row, SocketError> connected;
    std::optional<Row> all;  // none: it must not be read
    tl::expected<Row, SocketError> want;
  };
  const Case cases[] = {
      {"in use", row(MIB_TCP_STATE_ESTAB, 77), std::nullopt, row(MIB_TCP_STATE_ESTAB, 77)},
      {"still queued (wine)", Row{}, row(MIB_TCP_STATE_SYN_RCVD, 0),
       row(MIB_TCP_STATE_SYN_RCVD, 0)},
      {"closing, its process still named", Row{}, row(MIB_TCP_STATE_FIN_WAIT2, 77),
       row(MIB_TCP_STATE_FIN_WAIT2, 77)},
      {"gone", Row{}, Row{}, Row{}},
      {"the first read failed", tl::unexpected(failed), std::nullopt, tl::unexpected(failed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool all_read = false;
    auto got = connection_row_in([&] { return c.connected; },
                                 [&]() -> tl::expected<Row, SocketError> {
                                   all_read = true;
                                   return c.all.value_or(Row{});
                                 });
    EXPECT_EQ(all_read, c.all.has_value());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message, failed.message);
      continue;
    }
    ASSERT_EQ(got->has_value(), c.want->has_value());
    if (*got) {
      EXPECT_EQ((*got)->dwState, (*c.want)->dwState);
      EXPECT_EQ((*got)->dwOwningPid, (*c.want)->dwOwningPid);
    }
  }
}

TEST(PeerOwner, AFailedReadIsTheAnswer) {
  const SocketError failed{"GetExtendedTcpTable: no memory", ENOMEM, false};
  auto fail = [&]() -> tl::expected<Row, SocketError> { return tl::unexpected(failed); };
  auto queued = [&]() -> tl::expected<Row, SocketError> { return row(MIB_TCP_STATE_SYN_RCVD, 0); };
  auto first = peer_owner_pid(fail, queued);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, failed.message);
  auto listener = peer_owner_pid(queued, fail);
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().code, ENOMEM);
  EXPECT_FALSE(listener.error().peer_gone);
}

// The machine's table changes between the question of its size and the read: the read is
// tried again, also where the system calls that a lack of memory (wine, on a busy machine); a
// failure of another kind, or one that lasts, is the answer.
TEST(PeerOwner, ATableThatGrewWhileItWasReadIsReadAgain) {
  struct Case {
    const char* name;
    std::vector<DWORD> answers;  // one per call; the last one repeats
    DWORD want;
    std::size_t calls;
  };
  const Case cases[] = {
      {"read at once", {NO_ERROR}, NO_ERROR, 1},
      {"grew once", {ERROR_INSUFFICIENT_BUFFER, NO_ERROR}, NO_ERROR, 2},
      {"changed, said as no memory",
       {ERROR_NOT_ENOUGH_MEMORY, ERROR_INSUFFICIENT_BUFFER, NO_ERROR},
       NO_ERROR,
       3},
      {"another failure", {ERROR_INVALID_PARAMETER}, ERROR_INVALID_PARAMETER, 1},
      {"no memory for good", {ERROR_NOT_ENOUGH_MEMORY}, ERROR_NOT_ENOUGH_MEMORY, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    DWORD last_size = 0;
    auto table = read_tcp_table([&](void* buffer, DWORD* size) {
      EXPECT_NE(buffer, nullptr);
      EXPECT_GT(*size, last_size);  // every try has more room than the one before
      last_size = *size;
      const DWORD answer = c.answers[std::min(calls, c.answers.size() - 1)];
      ++calls;
      if (answer == ERROR_INSUFFICIENT_BUFFER) *size += 1000;
      if (answer == NO_ERROR) static_cast<unsigned char*>(buffer)[0] = 42;
      return answer;
    });
    EXPECT_EQ(calls, c.calls);
    if (c.want == NO_ERROR) {
      ASSERT_TRUE(table);
      EXPECT_EQ((*table)[0], 42);
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error(), c.want);
    }
  }
}

}  // namespace
}  // namespace yav::platform::win
