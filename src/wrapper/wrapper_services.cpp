/*
 * Builds the wrapper's time limits and its real services. WrapperLimits::from_env starts from the
 * struct's defaults and replaces each one that a decimal environment variable names.
 * WrapperServices::real binds each service to a platform or transport call. The hand-off watch
 * inside it is made on first use and shared by every copy of the function. random_uuid_v4 supplies
 * fresh session ids.
 */
#include "wrapper/wrapper_services.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/system.h"
#include "transport/delivery.h"
#include "transport/handoff.h"
#include "transport/handoff_watch.h"

namespace yav::wrapper {
namespace {

using std::chrono::seconds;

// The number is read in the duration's own unit: "90" gives 90 seconds for a seconds limit. An
// unset or empty variable, text with no digits, or trailing characters such as "90s" all leave the
// fallback.
template <typename Duration>
Duration env_duration(const char* name, Duration fallback) {
  auto text = platform::get_env_nonempty(name);
  if (!text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0') return fallback;
  return Duration(static_cast<typename Duration::rep>(value));
}

}  // namespace

WrapperLimits WrapperLimits::from_env() {
  WrapperLimits l;
  l.turn = env_duration("YAV_WRAPPER_TURN_LIMIT_SECS", l.turn);
  l.poll_margin = env_duration("YAV_WRAPPER_POLL_MARGIN_SECS", l.poll_margin);
  l.orphan_cadence = env_duration("YAV_WRAPPER_ORPHAN_CADENCE_SECS", l.orphan_cadence);
  l.echo = env_duration("YAV_WRAPPER_ECHO_LIMIT_SECS", l.echo);
  l.grace = env_duration("YAV_WRAPPER_GRACE_MS", l.grace);
  l.self_start = env_duration("YAV_WRAPPER_SELF_START_SECS", l.self_start);
  l.handoff_retry = env_duration("YAV_WRAPPER_HANDOFF_RETRY_SECS", l.handoff_retry);
  l.retry_pause = env_duration("YAV_WRAPPER_RETRY_PAUSE_MS", l.retry_pause);
  // A cadence under one second, 0 included, is raised to one second so the orphan wait is never
  // zero.
  if (l.orphan_cadence < seconds(1)) l.orphan_cadence = seconds(1);
  return l;
}

WrapperServices WrapperServices::real(std::optional<std::filesystem::path> handoff_memory) {
  WrapperServices s;
  s.steady_now = [] { return platform::steady_now(); };
  s.run = [](const platform::ChildSpec& spec) { return platform::run_captured(spec); };
  s.spawn_detached = [](const platform::ChildSpec& spec) { return platform::spawn_detached(spec); };
  // Held through a shared_ptr so copies of handoff_ready share one watch; it is built on the first
  // call with that call's `say`, and later `say` arguments are not passed to it.
  auto watch = std::make_shared<std::unique_ptr<transport::HandoffWatch>>();
  s.handoff_ready = [watch, memory = std::move(handoff_memory)](
                        const std::function<void(std::string_view)>& say) {
    if (!*watch) {
      *watch = std::make_unique<transport::HandoffWatch>(say);
      // The shared memory file is attached only when the watch is built.
      if (memory) (*watch)->remember_in(*memory);
    }
    return (*watch)->check();
  };
  s.deliver = [](std::string_view target, std::string_view from, std::string_view body) {
    return transport::deliver_body(target, from, body).has_value();
  };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.new_session_id = random_uuid_v4;
  s.exit_process = [](int status) {
    // Stdio buffers are flushed first because _Exit skips atexit handlers and static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return s;
}

std::string random_uuid_v4() {
  std::random_device rd;
  std::uint8_t b[16];
  // Only the low 8 bits of each random_device result are kept.
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rd());
  // Sets the high nibble of byte 6 to 4 (version 4) and the top two bits of byte 8 to binary 10
  // (the RFC 4122 variant).
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace yav::wrapper
