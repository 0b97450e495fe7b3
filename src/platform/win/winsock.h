// What the Windows backend's sockets share: start-up of Winsock, new sockets that no child
// inherits, reading a peer's reset, and the user of a process. Included only by
// src/platform/win.
#pragma once

// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>
#include <tl/expected.hpp>

#include "platform/unique_socket.h"

namespace yav::platform::win {

/// A new TCP socket (IPv4), non-blocking, never inherited; invalid on failure (the error in
/// WSAGetLastError). Winsock is started at the first call.
UniqueSocket new_tcp_socket();

/// Keeps `socket` from being inherited by any child.
void keep_from_children(NativeSocket socket);

/// True when the peer has reset the connection; an orderly close of its sending half, or
/// data waiting, is not a reset. Does not wait.
bool peer_has_reset(NativeSocket socket);

/// True when the end of stream that a read of `socket` got, or the data it still holds,
/// hides a reset by the peer. Wine reads a reset that came before the read as an orderly
/// close (recv and its peek, blocking or not, and SO_ERROR alike); only its poll keeps the
/// error, and the connection is gone (getpeername), where a peer's orderly close leaves it.
/// Real Windows reports the reset in recv itself. Does not wait.
bool reset_behind_close(NativeSocket socket);

/// True for the Winsock errors of a connection the peer reset.
bool is_reset_error(int error);

/// The errno value nearest a Winsock error.
int errno_of_winsock(int error);

/// The system's text for a Winsock error.
std::string winsock_message(int error);

/// The system's text for a Windows error code, in UTF-8, without its line break.
std::string system_message(DWORD error);

/// The SID ("S-1-5-…") of the user process `pid` runs as; the Windows error when it cannot
/// be read.
tl::expected<std::string, DWORD> user_of_process(DWORD pid);

/// The SID of the user this process runs as (empty when it cannot be read).
std::string own_user();

}  // namespace yav::platform::win
