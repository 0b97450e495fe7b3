// The FIRE_ECHO_COMMUNE_NOW control message: a cleared or compacted Self asks its Psyche's
// wrapper for a forced echo commune over the session that just ended, without a Claude turn.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace yav::wrapper {

/// The wire prefix; the emitter builds the message from it and the arm searches for it.
inline constexpr std::string_view kFireEchoCommuneNowPrefix = "FIRE_ECHO_COMMUNE_NOW prior_session=";

/// The three fields of one control message.
struct FireEchoCommuneNow {
  std::string prior_uuid;  ///< letter case as received
  bool forward_to_self = false;
  std::string source;  ///< "clear" or "compact"
  bool operator==(const FireEchoCommuneNow&) const = default;
};

/// 36 bytes, '-' at 8, 13, 18 and 23, an ASCII hexadecimal digit everywhere else.
bool is_uuid_shape(std::string_view text);

/// The fields after the first "fire_echo_commune_now" (any letter case), up to the next '<';
/// none unless all three keys are present and valid.
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message);

/// True when the lower-cased message holds the lower-cased prefix (exactly one blank).
bool is_fire_echo_commune_message(std::string_view message);

/// What the arm acts through: the wrapper itself, or a recorder in tests.
template <typename D>
concept FireArmDispatcher = requires(D& d, std::string_view text, bool flag) {
  d.dispatch_force(text, flag, text);
  d.log_line(text);
};

/// Consumes one inner-poll output when it is a valid control message: logs, dispatches the
/// forced echo commune once and returns true. A message with the prefix that does not parse
/// is logged by its length only and handed on (false); any other message: false, silently.
template <FireArmDispatcher D>
bool handle_fire_echo_commune_arm(D& dispatcher, std::string_view message) {
  if (!is_fire_echo_commune_message(message)) return false;
  dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  auto parsed = parse_fire_echo_commune_now(message);
  if (!parsed) {
    dispatcher.log_line(fmt::format(
        "[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch",
        message.size()));
    return false;
  }
  dispatcher.log_line(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} "
                                  "source={}",
                                  parsed->prior_uuid, parsed->forward_to_self, parsed->source));
  dispatcher.dispatch_force(parsed->prior_uuid, parsed->forward_to_self, parsed->source);
  return true;
}

}  // namespace yav::wrapper
