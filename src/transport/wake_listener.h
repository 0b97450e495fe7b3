// The wake listener of a perch: a loopback TCP socket whose address is registered under the
// perch id, from which the owner takes one frame per wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/socket.h"

namespace yav::transport {

/// The accept time-out when none was given, in milliseconds.
inline constexpr std::uint32_t kDefaultAcceptTimeoutMs = 500;
/// How long the end of a listener's life waits for one more late sender.
inline constexpr std::chrono::milliseconds kQueuedQuietTime{100};

/// One per listening process; move-only. Ending its life withdraws the registration (only
/// while the row still names this process) and, for a flat perch, turns the record's pid
/// into the text "BUSY" (only while the record still names this process).
class WakeListener {
 public:
  /// Binds 127.0.0.1 on a system-chosen port and registers the address under `id`. The
  /// accept time-out is kept in whole milliseconds. Errors: "Failed to bind TCP listener:
  /// {error}", "Failed to register address: {error}"; a failed bind leaves nothing behind.
  static tl::expected<WakeListener, std::string> bind(std::string_view id,
                                                      std::chrono::nanoseconds accept_timeout);

  WakeListener(WakeListener&& other) noexcept;
  WakeListener& operator=(WakeListener&&) = delete;
  WakeListener(const WakeListener&) = delete;
  WakeListener& operator=(const WakeListener&) = delete;
  ~WakeListener();

  /// Waits for one connection until `deadline`, and at most the accept time-out; returns
  /// the payload of the one frame read from it (given at most kFrameReadLimit), or nothing.
  /// A connection already queued is taken even when the deadline has passed.
  std::optional<std::string> accept_blocking_until(std::chrono::steady_clock::time_point deadline);

  /// Takes every queued connection, and those of late senders (which read the address
  /// before it was withdrawn) until none has come for `quiet`, and returns the payloads of
  /// their frames. Meant for the end of a listener's life, after `withdraw`.
  std::vector<std::string> take_queued(std::chrono::milliseconds quiet = kQueuedQuietTime);

  /// Removes the registry row now (only while it names this process), so no new sender
  /// finds this listener. Done at most once; the end of life then skips it.
  void withdraw();

  /// When set, the end of life leaves the registry row and the perch record alone.
  void set_skip_cleanup(bool skip) { skip_cleanup_ = skip; }
  bool skip_cleanup() const { return skip_cleanup_; }

  const std::string& id() const { return id_; }
  /// "127.0.0.1:<port>"
  std::string address() const { return socket_.address(); }
  std::uint32_t accept_timeout_ms() const { return accept_timeout_ms_; }
  const std::filesystem::path& info_path() const { return info_path_; }

 private:
  WakeListener(std::string id, std::filesystem::path yavery, std::filesystem::path info_path,
               std::uint32_t accept_timeout_ms, platform::TcpListener socket);
  std::optional<std::string> read_one(platform::UniqueFd conn);
  void mark_record_busy();

  std::string id_;
  std::filesystem::path yavery_dir_;
  std::filesystem::path info_path_;
  std::uint32_t accept_timeout_ms_ = kDefaultAcceptTimeoutMs;
  platform::TcpListener socket_;
  bool skip_cleanup_ = false;
  bool registered_ = true;
  bool alive_ = true;  ///< false once moved from
};

}  // namespace yav::transport
