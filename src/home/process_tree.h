// The walk one step up the process table from a process of this program: which process
// started it, and so which listeners a listener started to take its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace yav::home {

/// The process that started `pid`, past the copy that supervises a child for its starter;
/// none when `pid` cannot be read.
std::optional<std::uint32_t> starter_of(std::uint32_t pid);

/// The listeners of `id` (as `own_processes` finds them) that the listener `pid` started to
/// take its place: a listener that handed over only waits on its successor, with the
/// requests to stop at their default effect.
std::vector<std::uint32_t> successors_of(std::uint32_t pid, std::string_view id);

}  // namespace yav::home
