// Handlers of the commands that start and end a live agent. Each returns the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yav::live {

/// `live start <ID> [--period <P>] [--pulse-psyche]`.
int run_start(const std::string& id, std::optional<std::uint64_t> period, bool pulse_psyche);

/// `live revive <ID> [--period <P>] [--pulse-psyche]`: as start, but a running Psyche
/// wrapper of the agent is stopped and a fresh one started.
int run_revive(const std::string& id, std::optional<std::uint64_t> period, bool pulse_psyche);

/// `live signoff <ID> [HAS_PSYCHE] [--message <text>]`: says what it did on standard output.
int run_signoff(const std::string& id, const std::optional<std::string>& has_psyche,
                const std::optional<std::string>& message);

/// The older top-level `signoff` and `stash`: point to `live signoff` on standard error, then
/// sign off as it does, without a final commune.
int run_deprecated_signoff(std::string_view command, const std::string& id,
                           const std::optional<std::string>& has_psyche);

}  // namespace yav::live
