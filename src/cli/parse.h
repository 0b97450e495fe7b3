// The parse of one invocation of `yav`.
#pragma once

#include <span>
#include <string>
#include <tl/expected.hpp>

#include "cli/commands.h"
#include "cli/parse_outcome.h"

namespace yav::cli {

/// Parses `argv` (the program's path first, then the words) into one command, or into a
/// help display, a version display or a failure carrying its text and exit status.
/// Pure: it prints nothing and reads nothing but `argv`.
tl::expected<Cli, ParseOutcome> parse(std::span<const std::string> argv);

}  // namespace yav::cli
