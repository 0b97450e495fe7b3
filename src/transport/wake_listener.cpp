#include "transport/wake_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/trace.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "transport/registry.h"
#include "transport/wire_frame.h"

namespace yav::transport {

namespace {

constexpr std::chrono::milliseconds kRecordLockWait{2000};
// How many quiet times the end of life waits for late senders in all.
constexpr int kQueuedQuietTimesAtMost = 10;

std::uint32_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, UINT32_MAX));
}

}  // namespace

WakeListener::WakeListener(std::string id, std::filesystem::path yavery,
                           std::filesystem::path info_path, std::uint32_t accept_timeout_ms,
                           platform::TcpListener socket)
    : id_(std::move(id)),
      yavery_dir_(std::move(yavery)),
      info_path_(std::move(info_path)),
      accept_timeout_ms_(accept_timeout_ms),
      socket_(std::move(socket)) {}

WakeListener::WakeListener(WakeListener&& other) noexcept
    : id_(std::move(other.id_)),
      yavery_dir_(std::move(other.yavery_dir_)),
      info_path_(std::move(other.info_path_)),
      accept_timeout_ms_(other.accept_timeout_ms_),
      socket_(std::move(other.socket_)),
      skip_cleanup_(other.skip_cleanup_),
      registered_(other.registered_),
      alive_(std::exchange(other.alive_, false)) {}

tl::expected<WakeListener, std::string> WakeListener::bind(
    std::string_view id, std::chrono::nanoseconds accept_timeout) {
  if (auto ok = base::validate_id(id); !ok) return tl::unexpected(ok.error().message());
  auto yavery = home::yavery_dir();
  auto info = home::info_file(id);
  if (!info) return tl::unexpected(info.error().message());
  auto socket = platform::TcpListener::bind_loopback(128);
  if (!socket) {
    return tl::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().message));
  }
  // Registering is the last step, so a failed bind leaves no row behind; the socket closes
  // with `socket` going out of scope.
  if (auto r = register_address(id, socket->address(), yavery); !r) {
    return tl::unexpected(fmt::format("Failed to register address: {}", r.error().text()));
  }
  return WakeListener(std::string(id), std::move(yavery), std::move(*info),
                      whole_ms(accept_timeout), std::move(*socket));
}

WakeListener::~WakeListener() {
  if (!alive_) return;
  if (!skip_cleanup_) {
    withdraw();
    mark_record_busy();
  }
  // The socket closes with its owner.
}

void WakeListener::withdraw() {
  if (!registered_) return;
  registered_ = false;
  (void)unregister(id_, platform::current_pid(), yavery_dir_);
}

void WakeListener::mark_record_busy() {
  std::error_code ec;
  // A nested perch has no record at the flat path; nothing to do then.
  if (!std::filesystem::is_regular_file(info_path_, ec)) return;
  auto lock = home::lock_record(info_path_, kRecordLockWait);
  if (!lock) return;
  auto info = base::read_info_file(info_path_);
  if (!info) return;
  // A newer listener of the same id may own the record by now; its pid stays.
  if (info->pid.as_number() != platform::current_pid()) return;
  info->pid = base::PidValue::text("BUSY");
  (void)base::atomic_write_string(info_path_, base::write_info_json(*info));
}

std::optional<std::string> WakeListener::read_one(platform::UniqueFd conn) {
  auto payload = read_frame(conn.get(), platform::steady_now() + kFrameReadLimit);
  if (!payload) {
    base::trace_line(
        fmt::format("wake listener {}: frame dropped: {}", id_, payload.error().message));
    return std::nullopt;
  }
  return std::move(*payload);
}

std::optional<std::string> WakeListener::accept_blocking_until(
    std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - platform::steady_now();
  std::int64_t r = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 0, INT_MAX);
  auto wait = std::chrono::milliseconds(std::min<std::int64_t>(accept_timeout_ms_, r));
  auto conn = socket_.accept_for(wait);
  if (!conn || !*conn) return std::nullopt;
  return read_one(std::move(**conn));
}

std::vector<std::string> WakeListener::take_queued(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  // A sender that read the address before the row was withdrawn may still be on its way
  // to connect, and once connected it is told its frame was written. So the socket stays
  // open until no connection has come for a quiet time, within an overall limit.
  const auto limit = platform::steady_now() + quiet * kQueuedQuietTimesAtMost;
  for (;;) {
    auto conn = platform::steady_now() < limit ? socket_.accept_for(quiet) : socket_.accept_now();
    if (!conn || !*conn) break;
    if (auto payload = read_one(std::move(**conn))) out.push_back(std::move(*payload));
  }
  return out;
}

}  // namespace yav::transport
