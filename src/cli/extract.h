// The conversion of a parse result into the records of commands.h.
#pragma once

#include <tl/expected.hpp>

#include "cli/commands.h"
#include "cli/matches.h"
#include "cli/parse_outcome.h"

namespace yav::cli {

/// Moves the values of `matches` (the root level) into a `Cli`. The parse already rejects
/// every invocation that would fail here, so a failure means the tables and the records
/// disagree; it is reported with the root's usage line.
tl::expected<Cli, ParseOutcome> extract_cli(Matches&& matches);

}  // namespace yav::cli
