// Helpers of the socket tests: a listener and an accepted connection, or the test fails.
#pragma once

#include <chrono>
#include <stdexcept>

#include "platform/socket.h"

namespace yav::platform::testing {

inline TcpListener listen_or_die() {
  auto listener = TcpListener::bind_loopback();
  if (!listener) throw std::runtime_error(listener.error().message);
  return std::move(*listener);
}

inline UniqueSocket accept_or_die(TcpListener& listener) {
  auto accepted = listener.accept_for(std::chrono::seconds(10));
  if (!accepted || !*accepted) throw std::runtime_error("no connection");
  return std::move(**accepted);
}

}  // namespace yav::platform::testing
