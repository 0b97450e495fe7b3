/*
 * The Winsock side of the Windows backend: starting Winsock once per process, creating
 * non-blocking TCP sockets that no child inherits, telling a peer's reset apart from its orderly
 * close, mapping Winsock errors to errno values and system text, and reading the SID of a
 * process's user. `peer_has_reset` first tries a peeking recv and then falls back to
 * `reset_behind_close`, which needs both a poll error and a connection that getpeername no longer
 * finds. `user_of_process` and `own_user` each open a token and hand it to `sid_of_token`.
 */
#include "platform/win/winsock.h"

#include <sddl.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/win/win32.h"

namespace yav::platform::win {
namespace {

void start_winsock() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until start-up ends. The start-up result is
  // dropped, so a failure shows only when socket creation fails.
  std::call_once(once, [] {
    WSADATA data{};
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string sid_of_token(HANDLE token, DWORD& error) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // When no size came back, the one-byte buffer makes the next call fail and report its error.
  std::vector<unsigned char> buffer(size != 0 ? size : 1);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    error = ::GetLastError();
    // An empty string signals failure, with `error` set; callers test for emptiness.
    return {};
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
    error = ::GetLastError();
    return {};
  }
  // The SID text was allocated by the system, so it is copied before LocalFree.
  std::string sid = narrow(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

UniqueSocket new_tcp_socket() {
  start_winsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // The caller reads the cause from WSAGetLastError.
  if (s == INVALID_SOCKET) return UniqueSocket();
  UniqueSocket socket(static_cast<NativeSocket>(s));
  u_long on = 1;
  // On failure `socket` closes the new socket when it goes out of scope.
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return UniqueSocket();
  // Inheritance is cleared again on the handle, besides the creation flag.
  keep_from_children(socket.get());
  return socket;
}

void keep_from_children(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

bool is_reset_error(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET;
}

bool reset_behind_close(NativeSocket socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  WSAPOLLFD p{s, POLLRDNORM, 0};
  // No event, or no POLLERR, means no reset is hidden.
  if (::WSAPoll(&p, 1, 0) <= 0 || (p.revents & POLLERR) == 0) return false;
  // Asked as well, so that a poll that reported an error for an orderly close would not turn
  // it into a reset. (After our own close of our half and then the peer's, the connection is
  // gone too: there the poll alone tells.)
  sockaddr_storage peer{};
  int len = sizeof peer;
  // Only WSAENOTCONN, meaning the connection is gone, turns the poll error into a reset.
  return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0 &&
         ::WSAGetLastError() == WSAENOTCONN;
}

bool peer_has_reset(NativeSocket socket) {
  char c;
  // A one-byte peek consumes no data; a reset error here settles it.
  if (::recv(static_cast<SOCKET>(socket), &c, 1, MSG_PEEK) < 0 &&
      is_reset_error(::WSAGetLastError())) {
    return true;
  }
  // Under wine data still waiting (a frame's last byte) or the end of stream can stand
  // before a reset.
  return reset_behind_close(socket);
}

int errno_of_winsock(int error) {
  switch (error) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINTR:
      return EINTR;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAESHUTDOWN:
      // A send after shutdown reads as a broken pipe.
      return EPIPE;
    default:
      return EIO;
  }
}

std::string winsock_message(int error) {
  // Winsock codes are looked up as ordinary system error codes.
  return system_message(static_cast<DWORD>(error));
}

std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // With no system text, the result is "error " and the number.
  if (n == 0 || text == nullptr) return "error " + std::to_string(error);
  std::string message = narrow(std::wstring_view(text, n));
  ::LocalFree(text);
  // Trailing CR, LF, spaces and periods are all trimmed, so a message ending ".\r\n" loses all
  // three characters.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

tl::expected<std::string, DWORD> user_of_process(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // Every failure returns GetLastError's code; the handles opened so far close on each return.
  if (!process) return tl::unexpected(::GetLastError());
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) {
    return tl::unexpected(::GetLastError());
  }
  UniqueHandle token(raw_token);
  DWORD error = ERROR_SUCCESS;
  std::string sid = sid_of_token(token.get(), error);
  // An empty SID means `sid_of_token` failed and set `error`.
  if (sid.empty()) return tl::unexpected(error);
  return sid;
}

std::string own_user() {
  HANDLE raw_token = nullptr;
  // Errors are dropped here; failure yields an empty string.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return {};
  UniqueHandle token(raw_token);
  DWORD error = ERROR_SUCCESS;
  return sid_of_token(token.get(), error);
}

}  // namespace yav::platform::win
