/*
 * Checks the help displays the parse produces. Whole texts are compared with golden files, and all
 * routes to one command's help must agree: -h, --help, help words and aliases. The help
 * subcommand's own help and the help text returned as a usage failure for empty input are also
 * covered. help_of requires the Help outcome with status 0, and golden reads the expected file's
 * bytes.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/parse.h"
#include "cli/support/argv.h"

namespace yav::cli {
namespace {

using testing::argv_of;

// The file is read in binary mode so line endings compare byte for byte; a missing file fails the
// EXPECT and yields an empty text, which then fails the comparison too.
std::string golden(std::string_view name) {
  std::ifstream in(std::string(YAV_SOURCE_DIR) + "/tests/cli/golden/" + std::string(name) + ".txt",
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The help display of `line`; fails the test when the parse ends otherwise.
std::string help_of(std::string_view line) {
  const auto parsed = parse(argv_of(line));
  // A successful parse means the line was taken as a command; the empty return makes the caller's
  // comparison fail as well.
  if (parsed) {
    ADD_FAILURE() << line << ": parsed as a command";
    return {};
  }
  EXPECT_EQ(parsed.error().kind, OutcomeKind::Help) << line << "\n" << parsed.error().text;
  EXPECT_EQ(parsed.error().exit_status(), 0) << line;
  return parsed.error().text;
}

TEST(HelpTest, MatchesTheGoldenTexts) {
  struct Case {
    std::string_view line;
    std::string_view golden;
  };
  const Case cases[] = {
      {"--help", "root"},
      {"live --help", "live"},
      {"poll --help", "poll"},
      {"new-alarm --help", "new-alarm"},
      {"send --help", "send"},
      {"version-remind --help", "version-remind"},  // hidden, with UTF-8 arrows and a dash
  };
  for (const Case& c : cases) EXPECT_EQ(help_of(c.line), golden(c.golden)) << c.line;
}

// -h and --help, `help <words>` at the root and under `live`, and hidden aliases all reach
// the same help of the same command.
TEST(HelpTest, EveryRouteToACommandsHelpGivesTheSameText) {
  // The first line of each group sets the reference text. "send alpha -h" shows that a help option
  // after a positional still gives help. deliver and ask reach the help of send and ring.
  const std::vector<std::vector<std::string_view>> groups = {
      {"--help", "-h", "help"},
      {"list --help", "list -h", "help list"},
      {"send --help", "deliver --help", "help deliver", "send alpha -h"},
      {"ring --help", "ask -h", "help ask"},
      {"live --help", "live -h", "live help", "help live"},
      {"live fork --help", "live fork -h", "live help fork", "help live fork"},
      {"signoff --help", "help signoff"},
  };
  for (const auto& group : groups) {
    const std::string first = help_of(group.front());
    for (std::string_view line : group) {
      EXPECT_EQ(help_of(line), first) << line << " differs from " << group.front();
    }
  }
}

// This help has no Options section and lists its argument as a repeatable COMMAND.
TEST(HelpTest, TheHelpSubcommandHasItsOwnHelp) {
  EXPECT_EQ(help_of("live help help"),
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: yav live help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

// No words, or live with no live subcommand, give the same text as the help option but as a
// UsageFailure with status 2 instead of 0.
TEST(HelpTest, NoWordsOrLiveAloneFailWithTheHelpText) {
  const auto root = parse(argv_of(""));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, OutcomeKind::UsageFailure);
  EXPECT_EQ(root.error().text, golden("root"));
  EXPECT_EQ(root.error().exit_status(), 2);

  const auto live = parse(argv_of("live"));
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().kind, OutcomeKind::UsageFailure);
  EXPECT_EQ(live.error().text, golden("live"));
  EXPECT_EQ(live.error().exit_status(), 2);
}

// A default is appended as "[default: 0]" after the argument's help, and a short name shows as
// "-m, --message <MESSAGE>", with the option descriptions aligned in one column.
TEST(HelpTest, DefaultsFollowTheHelpTextAndShortNamesShow) {
  EXPECT_EQ(help_of("_psyche-wrapper --help"),
            "Hidden: Psyche wrapper loop (spawned by live start)\n"
            "\n"
            "Usage: yav _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME> [PULSE_PSYCHE]\n"
            "\n"
            "Arguments:\n"
            "  <SELF_ID>\n"
            "  <PERIOD>\n"
            "  <GEN>\n"
            "  <SESSION_NAME>\n"
            "  [PULSE_PSYCHE]  260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. "
            "Parsed via `arg == \"1\"` inside the dispatch arm. Trailing slot per argv ordering "
            "`[wrapper, id, period, gen, session_name, pulse_psyche]` [default: 0]\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  EXPECT_EQ(help_of("live signoff -h"),
            "Graceful signoff with INIT_SIGNOFF\n"
            "\n"
            "Usage: yav live signoff [OPTIONS] <ID> [HAS_PSYCHE]\n"
            "\n"
            "Arguments:\n"
            "  <ID>\n"
            "  [HAS_PSYCHE]\n"
            "\n"
            "Options:\n"
            "  -m, --message <MESSAGE>  Optional final commune message bundled with signoff\n"
            "  -h, --help               Print help\n");
}

}  // namespace
}  // namespace yav::cli
