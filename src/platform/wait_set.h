// Waiting on several sockets at once, and on an interrupt that cuts a wait short.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/unique_socket.h"

namespace yav::platform {

/// What ends a wait early: a source that turns readable and stays so once it has fired
/// (the stop signals' source, say). A view: its owner keeps it open. The default one never
/// fires.
struct Interrupt {
  NativeSocket source = kNoSocket;
  bool valid() const { return source != kNoSocket; }
  /// True when it has fired; does not wait.
  bool fired() const;
};

/// What a wait saw of one entry.
enum Readiness : unsigned {
  kNotReady = 0,
  kReadable = 1,  ///< input (or a connection, on a listener) is there, or the end of it
  kHangUp = 2,    ///< the connection failed or was reset (always watched for)
};

/// A set of sockets to wait on together, each for input or only for its failure.
class WaitSet {
 public:
  /// Adds `socket`; with `for_input` false only a hang-up or error is reported. Returns the
  /// entry's index.
  std::size_t add(NativeSocket socket, bool for_input = true);
  /// Adds an interrupt (nothing when it is not valid). Returns the entry's index, or none.
  std::optional<std::size_t> add(const Interrupt& interrupt);

  /// Waits until an entry is ready or `deadline` passes (none: without end). A deadline
  /// that has passed still gets one look. The number of ready entries, 0 on time-out, -1 on
  /// failure.
  int wait(std::optional<std::chrono::steady_clock::time_point> deadline);

  /// What the last wait saw of entry `index` (a set of `Readiness` bits).
  unsigned seen(std::size_t index) const;
  std::size_t size() const { return sockets_.size(); }

 private:
  std::vector<NativeSocket> sockets_;
  std::vector<bool> for_input_;
  std::vector<unsigned> seen_;
};

}  // namespace yav::platform
