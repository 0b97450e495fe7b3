// Owned sockets. A socket is its own kind of handle on Windows (a SOCKET, not a C runtime
// descriptor), so it has its own owning type; on Linux it is a descriptor like any other.
#pragma once

#include <cstdint>
#include <utility>

namespace yav::platform {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;                         // SOCKET
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

/// Owns one socket and closes it on destruction. Move-only.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(NativeSocket socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(std::exchange(other.socket_, kNoSocket));
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  NativeSocket get() const { return socket_; }
  bool valid() const { return socket_ != kNoSocket; }
  explicit operator bool() const { return valid(); }
  NativeSocket release() { return std::exchange(socket_, kNoSocket); }
  /// Closes the current socket (if any) and takes `socket`.
  void reset(NativeSocket socket = kNoSocket);

 private:
  NativeSocket socket_ = kNoSocket;
};

}  // namespace yav::platform
