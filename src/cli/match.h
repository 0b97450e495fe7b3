// The word-by-word parse of an invocation against the command tree.
#pragma once

#include <span>
#include <string>
#include <tl/expected.hpp>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/parse_outcome.h"

namespace yav::cli {

/// Reads `argv` (program path first, not matched) against `root`. Ends with a help or
/// version display or a failure, or yields the parse result with every check passed.
tl::expected<Matches, ParseOutcome> match_invocation(const CommandSpec& root,
                                                     std::span<const std::string> argv);

/// The failure text: "error: " and `message`, a blank line, "Usage: " and the usage line, a
/// blank line, and "For more information, try '--help'.".
ParseOutcome failure(OutcomeKind kind, std::string_view message, std::string_view usage);

}  // namespace yav::cli
