// Who answers for the far end of a loopback connection, read from the system's TCP table.
// Included only by src/platform/win and its tests.
#pragma once

// winsock2.h before windows.h, which iphlpapi.h brings in.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <functional>
#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "platform/socket.h"

namespace yav::platform::win {

/// One read of one row of the table: none when the table holds no such row.
using TcpRowRead = std::function<tl::expected<std::optional<MIB_TCPROW_OWNER_PID>, SocketError>()>;

/// One call of `GetExtendedTcpTable` for one class of rows into `buffer` of `*size` bytes.
using TcpTableCall = std::function<DWORD(void* buffer, DWORD* size)>;

/// The table `call` gives, asked again with a larger buffer while the table grows between
/// the size asked and the read (the machine's whole table changes all the time). Wine says
/// "not enough memory" for that too.
tl::expected<std::vector<unsigned char>, DWORD> read_tcp_table(const TcpTableCall& call);

/// The row of one connection: looked for among the connections in use (`connected`), and
/// only when it is not there among all the machine's sockets (`all`), where a connection that
/// waits in its listener's queue or is closing is found too. The whole table is the costly
/// read: naming the owners of the connections still waiting out their close takes wine 1.7 s
/// for 1,300 of them on an idle machine and many seconds on a loaded one, which a sender and
/// its listener would each wait for every message. A read that fails is the answer.
tl::expected<std::optional<MIB_TCPROW_OWNER_PID>, SocketError> connection_row_in(
    const TcpRowRead& connected, const TcpRowRead& all);

/// The process whose user answers for the peer's socket of a connection. `connection` reads
/// the peer's row (its local end our peer, its remote end us); `listener` the row of the
/// socket listening on the peer's port, read only when the peer's connection still waits in
/// that listener's queue, and the connection's row is read again after it. Errors: the peer's
/// socket is gone (`peer_gone`), the system names no process (`names_no_owner`), or a read
/// failed.
tl::expected<DWORD, SocketError> peer_owner_pid(const TcpRowRead& connection,
                                                const TcpRowRead& listener);

}  // namespace yav::platform::win
