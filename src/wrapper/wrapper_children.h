// How the wrapper reads the end of a child it ran (an inner poll, a Claude turn): what it
// said on standard error, and why a turn failed, each in one line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/child.h"

namespace yav::wrapper {

/// A child's standard error as one readable text: decoded, colour stripped, trimmed.
std::string child_error_text(const std::string& raw);

/// Why a Claude run did not end well, in one line: its own first line on standard error
/// when it said something there, else its error as it printed it for its answer (with the
/// exit status), else how it ended; none when it ended well. `limit` is the turn's time
/// limit, named when it ran out.
std::optional<std::string> turn_failure(
    const tl::expected<platform::ChildResult, platform::SpawnError>& ran,
    std::chrono::seconds limit);

}  // namespace yav::wrapper
