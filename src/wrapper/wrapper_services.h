// What the Psyche wrapper acts through: the time limits of its children and waits, and the
// services that touch the world, each replaceable in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/child.h"

namespace yav::wrapper {

/// The time limits of the wrapper's children and waits. Each is generous by default and
/// settable in the environment (whole seconds; the grace in milliseconds), for tests.
struct WrapperLimits {
  /// A Claude turn (YAV_WRAPPER_TURN_LIMIT_SECS).
  std::chrono::seconds turn{1800};
  /// How long an inner poll may run past its own pulse interval (YAV_WRAPPER_POLL_MARGIN_SECS).
  std::chrono::seconds poll_margin{120};
  /// The longest an inner poll waits when no pulse period is set, so the Self is checked on
  /// at least this often (YAV_WRAPPER_ORPHAN_CADENCE_SECS).
  std::chrono::seconds orphan_cadence{300};
  /// The orphan path's blocking echo commune (YAV_WRAPPER_ECHO_LIMIT_SECS).
  std::chrono::seconds echo{600};
  /// The wait before a Self found gone is looked at again (YAV_WRAPPER_GRACE_MS).
  std::chrono::milliseconds grace{5000};
  /// How long a Self that was never seen alive may take to come up
  /// (YAV_WRAPPER_SELF_START_SECS).
  std::chrono::seconds self_start{600};
  /// The wait before a successor that could not be started is tried again
  /// (YAV_WRAPPER_HANDOFF_RETRY_SECS).
  std::chrono::seconds handoff_retry{300};
  /// The pause before a message whose turn failed gets its next turn; each later pause is
  /// four times the one before (YAV_WRAPPER_RETRY_PAUSE_MS).
  std::chrono::milliseconds retry_pause{30000};
  /// The most bytes kept of a child's standard output or error.
  std::size_t output_cap = 8u << 20;

  static WrapperLimits from_env();
};

/// What the wrapper does to the world, so tests can stand in for each.
struct WrapperServices {
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<tl::expected<platform::ChildResult, platform::SpawnError>(
      const platform::ChildSpec&)>
      run;
  std::function<tl::expected<std::uint32_t, platform::SpawnError>(const platform::ChildSpec&)>
      spawn_detached;
  /// The installed program to hand off to, asked off the wrapper's loop: its answer is taken
  /// at a later pass (none meanwhile), or at once when an inner poll already learned it.
  /// `say` gets the line naming a program that did not answer.
  std::function<std::optional<std::filesystem::path>(
      const std::function<void(std::string_view)>& say)>
      handoff_ready;
  /// Delivers `body` to `target` from `from`; false when it could not.
  std::function<bool(std::string_view target, std::string_view from, std::string_view body)>
      deliver;
  std::function<void(std::chrono::milliseconds)> sleep;
  /// A fresh session id (a UUID, version 4).
  std::function<std::string()> new_session_id;
  /// Ends the process (after a hand-off).
  std::function<void(int)> exit_process;

  /// `handoff_memory` is the file the hand-off check shares with the inner polls.
  static WrapperServices real(std::optional<std::filesystem::path> handoff_memory);
};

/// A new random UUID (version 4) in its 8-4-4-4-12 lower-case form.
std::string random_uuid_v4();

}  // namespace yav::wrapper
