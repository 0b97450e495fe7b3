/*
 * Matches the words against the command tree and, only when that succeeds, turns the matches into
 * a command; an outcome from either step is returned as is.
 */
#include "cli/parse.h"

#include "cli/command_tree.h"
#include "cli/extract.h"
#include "cli/match.h"

namespace yav::cli {

tl::expected<Cli, ParseOutcome> parse(std::span<const std::string> argv) {
  return match_invocation(command_tree(), argv).and_then([](Matches&& matches) {
    return extract_cli(std::move(matches));
  });
}

}  // namespace yav::cli
