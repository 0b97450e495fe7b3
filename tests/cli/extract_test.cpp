/*
 * Feeds extract_cli hand-built Matches that a real parse would not produce. Each one must be
 * refused with a set OutcomeKind and a fixed text. choosing builds a root match that selects one
 * subcommand word with its own nested matches, so the live cases can reach two levels.
 */
#include "cli/extract.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace yav::cli {
namespace {

// The message is prefixed with "error: " and followed by the root's usage line and the --help
// hint, each after a blank line; the usage stays the root's even for the cases nested under live.
std::string failure_text(std::string_view message) {
  return "error: " + std::string(message) +
         "\n\nUsage: yav [COMMAND]\n\nFor more information, try '--help'.\n";
}

// Nesting choosing("timed-pulse") as sub gives the two-level path live then timed-pulse; sub
// defaults to empty matches.
Matches choosing(std::string word, Matches sub = {}) {
  Matches root;
  root.subcommand = std::move(word);
  root.subcommand_matches = std::make_unique<Matches>(std::move(sub));
  return root;
}

// The parse never hands these over; they guard the tables against the records and carry
// fixed texts with the root's usage line.
TEST(ExtractTest, InconsistentParseResultsFailWithFixedTexts) {
  struct Case {
    std::string_view what;
    Matches matches;
    OutcomeKind kind;
    std::string_view message;
  };
  // Here setup has id but no mode, and extract names mode as missing, so the "listen" default
  // comes from the parse, not from extract; list has all but no offline entry, so an absent flag
  // also counts as missing.
  Matches setup_without_mode;
  setup_without_mode.values["id"].emplace_back(std::string("alpha"));
  Matches list_without_flags;
  list_without_flags.flags["all"] = false;

  Case cases[] = {
      {"no subcommand", Matches{}, OutcomeKind::MissingSubcommand,
       "a subcommand is required but one was not provided"},
      {"unknown word", choosing("nosuch"), OutcomeKind::UnrecognizedSubcommand,
       "the subcommand 'nosuch' wasn't recognized"},
      {"first missing field", choosing("setup"), OutcomeKind::MissingRequired,
       "the following required argument was not provided: id"},
      {"defaulted field", choosing("setup", std::move(setup_without_mode)),
       OutcomeKind::MissingRequired, "the following required argument was not provided: mode"},
      {"flag without value", choosing("list", std::move(list_without_flags)),
       OutcomeKind::MissingRequired, "the following required argument was not provided: offline"},
      {"live without subcommand", choosing("live"), OutcomeKind::MissingSubcommand,
       "a subcommand is required but one was not provided"},
      {"unknown live word", choosing("live", choosing("timed-pulse")),
       OutcomeKind::UnrecognizedSubcommand, "the subcommand 'timed-pulse' wasn't recognized"},
  };
  // Cases are taken by non-const reference because their matches are moved into extract_cli.
  for (Case& c : cases) {
    const auto cli = extract_cli(std::move(c.matches));
    ASSERT_FALSE(cli) << c.what;
    EXPECT_EQ(cli.error().kind, c.kind) << c.what;
    EXPECT_EQ(cli.error().text, failure_text(c.message)) << c.what;
  }
}

}  // namespace
}  // namespace yav::cli
