/*
 * Table-driven tests of parse over whole command lines. kAccepted pairs each line with the command
 * record it must yield, compared as a whole Cli. kRejected pairs each line with its OutcomeKind
 * and the first line of the failure text, and every such line must fail with exit status 2.
 * Further tests cover the full failure layout, the listing of missing required arguments, the
 * version display, and the rule that the first decisive word ends the parse. PrintTo lets gtest
 * show a Cli through diagnostic_text.
 */
#include "cli/parse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/diagnostic_text.h"
#include "cli/support/argv.h"

namespace yav::cli {

// gtest finds this printer by argument-dependent lookup, so it has to sit in yav::cli beside Cli
// and outside the anonymous namespace; without it a failed comparison of two Cli values would
// print raw bytes.
void PrintTo(const Cli& cli, std::ostream* out) {
  *out << diagnostic_text(cli);
}

namespace {

using testing::argv_of;

// For a text without a line feed, find returns npos and substr keeps the whole text.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The test wraps expected in a Cli before comparing, so both the record type and every field are
// checked.
struct Accepted {
  std::string_view line;
  Commands expected;
};

// Unmentioned fields are zero: a default shown here (mode "listen", timeout 500) is one the
// parse must have filled in.
const Accepted kAccepted[] = {
    {"setup alpha", Setup{.id = "alpha", .mode = "listen"}},
    {"setup alpha whatever", Setup{.id = "alpha", .mode = "whatever"}},
    {"poll alpha", Poll{.id = "alpha", .mode = "listen", .timeout = 500}},
    {"poll beta-psyche listen --psyche --parent beta --pulse-interval 1200 --once",
     Poll{.id = "beta-psyche",
          .mode = "listen",
          .psyche = true,
          .timeout = 500,
          .pulse_interval = 1200,
          .parent = "beta",
          .once = true}},
    {"poll alpha --timeout 0 --pulse-interval 0",
     Poll{.id = "alpha", .mode = "listen", .timeout = 0, .pulse_interval = 0}},
    // Leading zeros are decimal, never octal.
    {"poll alpha --timeout 010", Poll{.id = "alpha", .mode = "listen", .timeout = 10}},
    {"poll alpha --timeout 18446744073709551615",
     Poll{.id = "alpha", .mode = "listen", .timeout = 18446744073709551615u}},
    // Options before, between and after positionals; `--name=value`.
    {"poll --live alpha --session-id=abc-123 stream --setup", Poll{.id = "alpha",
                                                                   .mode = "stream",
                                                                   .setup = true,
                                                                   .live = true,
                                                                   .timeout = 500,
                                                                   .session_id = "abc-123"}},
    {"send alpha beta --reply-to gamma --deferred",
     Send{.target = "alpha", .from = "beta", .reply_to = "gamma", .deferred = true}},
    {"deliver alpha", Send{.target = "alpha"}},
    {"send ünï -", Send{.target = "ünï", .from = "-"}},
    {"ring alpha", Ring{.target = "alpha"}},
    {"ask alpha beta", Ring{.target = "alpha", .from = "beta"}},
    {"list", List{}},
    {"list --verbose", List{.verbose = true}},
    {"list --all --verbose", List{.all = true, .verbose = true}},
    {"list --here --offline", List{.offline = true, .here = true}},
    {"whoami", Whoami{}},
    {"stop", Stop{}},
    {"stop --all", Stop{.all = true}},
    {"stop alpha --all", Stop{.id = "alpha", .all = true}},
    {"cleanup-session", CleanupSession{}},
    {"cleanup-session 5f1c", CleanupSession{.session_id = "5f1c"}},
    {"gsd-setup", GsdSetup{}},
    {"reboot alpha", Reboot{.id = "alpha"}},
    {"signoff alpha", Signoff{.id = "alpha"}},
    {"signoff alpha 1", Signoff{.id = "alpha", .has_psyche = "1"}},
    {"stash alpha no", Stash{.id = "alpha", .has_psyche = "no"}},
    {"reply alpha", Reply{.sender = "alpha"}},
    {"reply alpha beta", Reply{.sender = "alpha", .my_id = "beta"}},
    {"session-resume", SessionResume{}},
    {"plugin-session-start", PluginSessionStart{}},
    {"sync-pull-async --agent alpha", SyncPullAsync{.agent = "alpha"}},
    {"sync-pull-async --project p --agent alpha", SyncPullAsync{.agent = "alpha", .project = "p"}},
    {"psyche-sync-setup", PsycheSyncSetup{}},
    {"psyche-sync-setup --disable", PsycheSyncSetup{.disable = true}},
    {"new-alarm test-id +30m --message-file /tmp/x.txt",
     NewAlarm{.self_id = "test-id", .time_spec = "+30m", .message_file = "/tmp/x.txt"}},
    {"new-alarm test-id +1h reminder body",
     NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"reminder", "body"}}},
    // The trailing list swallows every later word, options and help included.
    {"new-alarm test-id +1h hello --message-file x",
     NewAlarm{
         .self_id = "test-id", .time_spec = "+1h", .message = {"hello", "--message-file", "x"}}},
    {"new-alarm test-id +1h --message-file x hello",
     NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message_file = "x", .message = {"hello"}}},
    {"new-alarm test-id +1h note --help -V --",
     NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"note", "--help", "-V", "--"}}},
    // "--" ends the options, so hyphen words can start the list.
    {"new-alarm test-id +1h -- -h --x",
     NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"-h", "--x"}}},
    {"version-remind 1.10.9", VersionRemind{.old = "1.10.9"}},
    {"hook-subagent-start", HookSubagentStart{}},
    {"hook-subagent-stop", HookSubagentStop{}},
    {"list-working", ListWorking{}},
    {"list-working alpha", ListWorking{.self_id = "alpha"}},
    {"_psyche-wrapper alpha 300 2 sess",
     PsycheWrapper{
         .self_id = "alpha", .period = 300, .gen = 2, .session_name = "sess", .pulse_psyche = "0"}},
    {"_psyche-wrapper alpha 300 4294967295 sess 1", PsycheWrapper{.self_id = "alpha",
                                                                  .period = 300,
                                                                  .gen = 4294967295u,
                                                                  .session_name = "sess",
                                                                  .pulse_psyche = "1"}},
    {"_spine-wrapper s t", SpineWrapper{.spine_id = "s", .touch_id = "t"}},
    {"_touch-wrapper s t", TouchWrapper{.spine_id = "s", .touch_id = "t"}},
    {"hook-check", HookCheck{}},
    {"hook-idle", HookIdle{}},
    {"hook-prompt", HookPrompt{}},
    {"hook-stop", HookStop{}},
    {"hook-session-end", HookSessionEnd{}},
    {"hook-session-end --session-id s1", HookSessionEnd{.session_id = "s1"}},
    {"doctor", Doctor{}},
    {"doctor --fix", Doctor{.fix = true}},
    {"_echo-commune --forward-to-self u alpha alpha-psyche",
     EchoCommune{.forward_to_self = true,
                 .session_uuid = "u",
                 .self_id = "alpha",
                 .psyche_id = "alpha-psyche"}},
    {"_echo-commune u alpha alpha-psyche --force --forward-to-self",
     EchoCommune{.force = true,
                 .forward_to_self = true,
                 .session_uuid = "u",
                 .self_id = "alpha",
                 .psyche_id = "alpha-psyche"}},

    {"live start alpha", Live{live::Start{.id = "alpha"}}},
    {"live start alpha --period 0 --pulse-psyche",
     Live{live::Start{.id = "alpha", .period = 0, .pulse_psyche = true}}},
    {"live stop", Live{live::Stop{}}},
    {"live stop --all", Live{live::Stop{.all = true}}},
    {"live list --verbose", Live{live::List{.verbose = true}}},
    {"live list --all --here --verbose",
     Live{live::List{.all = true, .here = true, .verbose = true}}},
    {"live commune", Live{live::Commune{}}},
    {"live pulse-wait 30", Live{live::PulseWait{.seconds = 30}}},
    {"live list-psyches", Live{live::ListPsyches{}}},
    {"live psyche-download alpha", Live{live::PsycheDownload{.self_id = "alpha"}}},
    {"live clear-psyche", Live{live::ClearPsyche{}}},
    {"live suppress-drift alpha proj",
     Live{live::SuppressDrift{.self_id = "alpha", .project = "proj"}}},
    {"live revive alpha --pulse-psyche --period 60",
     Live{live::Revive{.id = "alpha", .period = 60, .pulse_psyche = true}}},
    {"live boot-spine alpha", Live{live::BootSpine{.id = "alpha"}}},
    {"live signoff alpha -m done", Live{live::Signoff{.id = "alpha", .message = "done"}}},
    {"live signoff alpha --message done", Live{live::Signoff{.id = "alpha", .message = "done"}}},
    {"live signoff -mdone alpha", Live{live::Signoff{.id = "alpha", .message = "done"}}},
    {"live signoff alpha 1", Live{live::Signoff{.id = "alpha", .has_psyche = "1"}}},
    {"live amend-signoff alpha", Live{live::AmendSignoff{.self_id = "alpha"}}},
    {"live amend-signoff alpha fixed the --flag wording",
     Live{
         live::AmendSignoff{.self_id = "alpha", .message = {"fixed", "the", "--flag", "wording"}}}},
    {"live amend-signoff alpha note -h",
     Live{live::AmendSignoff{.self_id = "alpha", .message = {"note", "-h"}}}},
    {"live fork alpha alpha-2", Live{live::Fork{.src = "alpha", .new_id = "alpha-2"}}},
    {"live fork alpha alpha-2 --period 120",
     Live{live::Fork{.src = "alpha", .new_id = "alpha-2", .period = 120}}},
    {"live pick-spec", Live{live::PickSpec{}}},
    {"live pick-spec --resolve alpha", Live{live::PickSpec{.resolve = "alpha"}}},
};

// Traced from the table: "--timeout 010" gives 10, read as decimal. 18446744073709551615 is
// accepted for timeout, and 4294967295 for _psyche-wrapper's gen. "poll --live alpha
// --session-id=abc-123 stream --setup" places options before, between and after positionals, with
// one value joined by "=". "live signoff -mdone alpha" joins a short option's value to it. deliver
// and ask give the same records as send and ring.
TEST(ParseTest, AcceptedInvocationsYieldTheirCommand) {
  for (const Accepted& c : kAccepted) {
    // Once the trailing message list of new-alarm or amend-signoff has begun, every later word
    // joins it. "hello --message-file x" becomes three message words, while "--message-file x
    // hello" sets the file and leaves one word. A "--" just before the list is consumed, so "-h"
    // and "--x" become words, but a "--" inside the list is kept.
    const auto parsed = parse(argv_of(c.line));
    // Stops at the first refused line and prints its failure text, so a wrongly rejected line
    // shows why.
    ASSERT_TRUE(parsed) << c.line << "\n" << parsed.error().text;
    // Unmentioned table fields are zero, so any default the parse fills in must appear in the
    // expected record. Setup gets mode "listen", Poll gets mode "listen" and timeout 500, and
    // _psyche-wrapper without a fifth word gets pulse_psyche "0".
    EXPECT_EQ(*parsed, Cli{c.expected}) << c.line;
  }
}

// The vector is built by hand instead of through argv_of, so that an empty word and a word holding
// a blank each arrive as one argument.
TEST(ParseTest, WordsAreTakenUnchanged) {
  const std::vector<std::string> argv{"yav", "send", "", "two words"};
  const auto parsed = parse(argv);
  ASSERT_TRUE(parsed);
  // The empty word is accepted as the target rather than skipped or reported missing, and the
  // blank stays inside from.
  EXPECT_EQ(parsed->command, (Commands{Send{.target = "", .from = "two words"}}));
}

// A refused line and the outcome kind it must end with.
struct Rejected {
  std::string_view line;
  OutcomeKind kind;
  std::string_view error_line;  // the first line of the text
};

using K = OutcomeKind;
// As a separate word, "-1" after --timeout is not taken as its value, so the option reports none.
// "--timeout=-1" attaches the value and fails the digit check, as does an empty value after "=".
// "+5", "0x10", "1.5" and "3e1" fail the same check. 18446744073709551616 and 99999999999999999999
// exceed the 64-bit largest, and 4294967296 exceeds gen's 32-bit largest; each text names the
// limit.
const Rejected kRejected[] = {
    // Subcommand words match exactly: no prefixes, letter case included.
    {"List", K::UnrecognizedSubcommand, "error: unrecognized subcommand 'List'"},
    {"lis", K::UnrecognizedSubcommand, "error: unrecognized subcommand 'lis'"},
    {"nosuch", K::UnrecognizedSubcommand, "error: unrecognized subcommand 'nosuch'"},
    {"Deliver alpha", K::UnrecognizedSubcommand, "error: unrecognized subcommand 'Deliver'"},
    {"live timed-pulse test-id +1h body", K::UnrecognizedSubcommand,
     "error: unrecognized subcommand 'timed-pulse'"},
    {"live pulse 30", K::UnrecognizedSubcommand, "error: unrecognized subcommand 'pulse'"},
    {"live deliver alpha", K::UnrecognizedSubcommand, "error: unrecognized subcommand 'deliver'"},
    {"help nosuch", K::UnrecognizedSubcommand, "error: unrecognized subcommand 'nosuch'"},
    {"help list extra", K::UnrecognizedSubcommand, "error: unrecognized subcommand 'extra'"},

    // Only the root has the version option; options belong to their own command.
    {"list --version", K::UnexpectedArgument, "error: unexpected argument '--version' found"},
    {"list -V", K::UnexpectedArgument, "error: unexpected argument '-V' found"},
    {"live -V", K::UnexpectedArgument, "error: unexpected argument '-V' found"},
    {"--verbose list", K::UnexpectedArgument, "error: unexpected argument '--verbose' found"},
    {"send alpha --all", K::UnexpectedArgument, "error: unexpected argument '--all' found"},
    {"poll alpha --fix", K::UnexpectedArgument, "error: unexpected argument '--fix' found"},
    {"live list --deferred", K::UnexpectedArgument,
     "error: unexpected argument '--deferred' found"},
    {"live start alpha -m x", K::UnexpectedArgument, "error: unexpected argument '-m' found"},
    {"list --verb", K::UnexpectedArgument, "error: unexpected argument '--verb' found"},
    {"send alpha --deferred=yes", K::UnexpectedArgument,
     "error: unexpected value 'yes' for '--deferred' found; no more were expected"},
    {"live amend-signoff alpha --flag", K::UnexpectedArgument,
     "error: unexpected argument '--flag' found"},
    {"whoami --", K::UnexpectedArgument, "error: unexpected argument '--' found"},
    // Words beyond the positionals.
    {"whoami alpha", K::UnexpectedArgument, "error: unexpected argument 'alpha' found"},
    {"hook-idle alpha", K::UnexpectedArgument, "error: unexpected argument 'alpha' found"},
    {"setup a b c", K::UnexpectedArgument, "error: unexpected argument 'c' found"},
    {"send a b c", K::UnexpectedArgument, "error: unexpected argument 'c' found"},
    {"stop a b", K::UnexpectedArgument, "error: unexpected argument 'b' found"},
    {"live list-psyches alpha", K::UnexpectedArgument, "error: unexpected argument 'alpha' found"},
    {"live fork a b c", K::UnexpectedArgument, "error: unexpected argument 'c' found"},
    {"_psyche-wrapper a 1 2 s 1 extra", K::UnexpectedArgument,
     "error: unexpected argument 'extra' found"},

    // Malformed and out-of-range numbers; options without their value.
    {"poll alpha --timeout", K::InvalidValue,
     "error: a value is required for '--timeout <TIMEOUT>' but none was supplied"},
    {"poll alpha --timeout --once", K::InvalidValue,
     "error: a value is required for '--timeout <TIMEOUT>' but none was supplied"},
    {"poll alpha --timeout -1", K::InvalidValue,
     "error: a value is required for '--timeout <TIMEOUT>' but none was supplied"},
    {"poll alpha --timeout=-1", K::InvalidValue,
     "error: invalid value '-1' for '--timeout <TIMEOUT>': expected decimal digits"},
    {"poll alpha --timeout=", K::InvalidValue,
     "error: invalid value '' for '--timeout <TIMEOUT>': expected decimal digits"},
    {"poll alpha --timeout +5", K::InvalidValue,
     "error: invalid value '+5' for '--timeout <TIMEOUT>': expected decimal digits"},
    {"poll alpha --timeout 0x10", K::InvalidValue,
     "error: invalid value '0x10' for '--timeout <TIMEOUT>': expected decimal digits"},
    {"poll alpha --pulse-interval 1.5", K::InvalidValue,
     "error: invalid value '1.5' for '--pulse-interval <PULSE_INTERVAL>': expected decimal "
     "digits"},
    {"poll alpha --timeout 18446744073709551616", K::InvalidValue,
     "error: invalid value '18446744073709551616' for '--timeout <TIMEOUT>': number too large "
     "(largest is 18446744073709551615)"},
    {"live pulse-wait 99999999999999999999", K::InvalidValue,
     "error: invalid value '99999999999999999999' for '<SECONDS>': number too large (largest is "
     "18446744073709551615)"},
    {"live pulse-wait 3e1", K::InvalidValue,
     "error: invalid value '3e1' for '<SECONDS>': expected decimal digits"},
    {"_psyche-wrapper alpha 300 4294967296 sess", K::InvalidValue,
     "error: invalid value '4294967296' for '<GEN>': number too large (largest is 4294967295)"},
    {"_psyche-wrapper alpha abc 2 sess", K::InvalidValue,
     "error: invalid value 'abc' for '<PERIOD>': expected decimal digits"},
    {"live fork a b --period seven", K::InvalidValue,
     "error: invalid value 'seven' for '--period <PERIOD>': expected decimal digits"},
    {"send alpha --reply-to", K::InvalidValue,
     "error: a value is required for '--reply-to <REPLY_TO>' but none was supplied"},
    {"live signoff alpha -m", K::InvalidValue,
     "error: a value is required for '--message <MESSAGE>' but none was supplied"},
    {"new-alarm id +1h --message-file", K::InvalidValue,
     "error: a value is required for '--message-file <MESSAGE_FILE>' but none was supplied"},

    // The one excluded pair, whichever comes first; an argument given twice.
    {"list --offline --all", K::Conflict,
     "error: the argument '--offline' cannot be used with '--all'"},
    {"list --all --here --offline", K::Conflict,
     "error: the argument '--all' cannot be used with '--offline'"},
    {"live list --all --offline", K::Conflict,
     "error: the argument '--all' cannot be used with '--offline'"},
    {"live list --offline --all", K::Conflict,
     "error: the argument '--offline' cannot be used with '--all'"},
    {"poll alpha --timeout 1 --timeout 2", K::Conflict,
     "error: the argument '--timeout <TIMEOUT>' cannot be used multiple times"},

    // Missing required arguments, options included; all of them are named.
    {"setup", K::MissingRequired, "error: the following required arguments were not provided:"},
    {"send", K::MissingRequired, "error: the following required arguments were not provided:"},
    {"ask", K::MissingRequired, "error: the following required arguments were not provided:"},
    {"signoff", K::MissingRequired, "error: the following required arguments were not provided:"},
    {"reply", K::MissingRequired, "error: the following required arguments were not provided:"},
    {"version-remind", K::MissingRequired,
     "error: the following required arguments were not provided:"},
    {"sync-pull-async --project p", K::MissingRequired,
     "error: the following required arguments were not provided:"},
    {"live pulse-wait", K::MissingRequired,
     "error: the following required arguments were not provided:"},
    {"live amend-signoff", K::MissingRequired,
     "error: the following required arguments were not provided:"},

    // No words, or `live` alone: the help text as a failure.
    {"", K::UsageFailure, "Doderad yav messaging for Claude Code"},
    {"live", K::UsageFailure, "Live agent subcommands"},
};

// "--verb" is refused, so long options are not matched by prefix. A flag given "=yes" fails as an
// unexpected value. A conflict names whichever of --offline and --all came first, even with --here
// between them. A repeated --timeout is a Conflict, and "help list extra" refuses the extra word
// as an unrecognized subcommand.
TEST(ParseTest, RejectedInvocationsFailWithTheirKind) {
  for (const Rejected& c : kRejected) {
    const auto parsed = parse(argv_of(c.line));
    // The message operands are evaluated only when the assertion fails, that is when the line
    // parsed, so dereferencing parsed there is valid and shows the record the line became.
    ASSERT_FALSE(parsed) << c.line << " parsed as " << diagnostic_text(*parsed);
    // A wrong kind prints the whole text to show what the parse decided instead.
    EXPECT_EQ(parsed.error().kind, c.kind) << c.line << "\n" << parsed.error().text;
    // For MissingRequired the first line is only the plural header, with the names on later lines;
    // for the two UsageFailure lines it is the first line of the help text.
    EXPECT_EQ(first_line(parsed.error().text), c.error_line) << c.line;
    // Every rejection here counts as a failure and exits with 2, including the help text returned
    // for no words or a bare live, unlike Help and Version, which exit with 0.
    EXPECT_TRUE(parsed.error().is_failure()) << c.line;
    EXPECT_EQ(parsed.error().exit_status(), 2) << c.line;
  }
}

// The layout is the error line, a blank line, the usage of the command being parsed (here whoami,
// not the root), a blank line, and the --help hint, ending in a line feed.
TEST(ParseTest, FailureTextEndsWithUsageAndHint) {
  const auto parsed = parse(argv_of("whoami alpha"));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text,
            "error: unexpected argument 'alpha' found\n"
            "\n"
            "Usage: yav whoami\n"
            "\n"
            "For more information, try '--help'.\n");
}

// The header is plural even when only one argument is missing, and each missing one follows on its
// own line indented by two spaces, in usage order. A required option is listed by its long name
// and value. In "_psyche-wrapper alpha 300" the words fill SELF_ID and PERIOD, leaving GEN and
// SESSION_NAME; the optional PULSE_PSYCHE is not listed.
TEST(ParseTest, MissingRequiredNamesEveryMissingArgumentWithTheCommandsUsage) {
  struct Case {
    std::string_view line;
    std::string_view text;
  };
  const Case cases[] = {
      {"_psyche-wrapper alpha 300",
       "error: the following required arguments were not provided:\n"
       "  <GEN>\n"
       "  <SESSION_NAME>\n"
       "\n"
       "Usage: yav _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME> [PULSE_PSYCHE]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {"sync-pull-async",
       "error: the following required arguments were not provided:\n"
       "  --agent <AGENT>\n"
       "\n"
       "Usage: yav sync-pull-async [OPTIONS] --agent <AGENT>\n"
       "\n"
       "For more information, try '--help'.\n"},
      {"live fork a",
       "error: the following required arguments were not provided:\n"
       "  <NEW_ID>\n"
       "\n"
       "Usage: yav live fork [OPTIONS] <SRC> <NEW_ID>\n"
       "\n"
       "For more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(argv_of(c.line));
    ASSERT_FALSE(parsed) << c.line;
    // The whole text is compared, so the order of the names, the indent and the usage line all
    // count.
    EXPECT_EQ(parsed.error().text, c.text);
  }
}

// Version comes back on the error side of the result, yet its kind is Version, is_failure is false
// and the exit status is 0; -V and --version give the same text.
TEST(ParseTest, VersionIsADisplayOnStandardOutput) {
  for (std::string_view line : {"--version", "-V"}) {
    const auto parsed = parse(argv_of(line));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, OutcomeKind::Version);
    EXPECT_EQ(parsed.error().text, "yav 1.11.22\n");
    EXPECT_FALSE(parsed.error().is_failure());
    EXPECT_EQ(parsed.error().exit_status(), 0);
  }
}

// The parse stops at the first word that ends it: a help option before a bad word wins, a
// bad word before a help option fails.
TEST(ParseTest, TheFirstDecisiveWordWins) {
  struct Case {
    std::string_view line;
    OutcomeKind kind;
  };
  // In "list --offline --all --help" help wins, so the conflict is not judged as soon as --all is
  // read. In "-h nosuch" and "--version nosuch" the display wins before the unknown word. The
  // other way round, --bogus, the value x for --timeout and the unknown word nosuch each end the
  // parse before --help is reached.
  const Case cases[] = {
      {"setup --help", OutcomeKind::Help},
      {"list --offline --all --help", OutcomeKind::Help},
      {"-h nosuch", OutcomeKind::Help},
      {"--version nosuch", OutcomeKind::Version},
      {"list --bogus --help", OutcomeKind::UnexpectedArgument},
      {"poll alpha --timeout x --help", OutcomeKind::InvalidValue},
      {"nosuch --help", OutcomeKind::UnrecognizedSubcommand},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(argv_of(c.line));
    ASSERT_FALSE(parsed) << c.line;
    // Only the kind is checked, since which word decided the outcome is what matters here.
    EXPECT_EQ(parsed.error().kind, c.kind) << c.line;
  }
}

}  // namespace
}  // namespace yav::cli
