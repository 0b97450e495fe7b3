/*
 * Checks that diagnostic_text renders a parsed command line as a nested record text. The command
 * record is named and each of its fields follows in declaration order. Strings are quoted,
 * optional fields show as None or Some(...), and lists are bracketed. Each case goes through
 * parse, must succeed, and is compared exactly.
 */
#include "cli/diagnostic_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parse.h"

namespace yav::cli {
namespace {

TEST(DiagnosticTextTest, NamesTheRecordAndEveryFieldInOrder) {
  struct Case {
    std::vector<std::string> argv;
    std::string_view text;
  };
  // The poll case shows the parse's filled-in defaults (mode "listen", timeout 500) beside the one
  // option given. The new-alarm case shows a quote inside a message word escaped with a backslash
  // in the output.
  const Case cases[] = {
      {{"yav", "whoami"}, "Cli { command: Whoami }"},
      {{"yav", "poll", "alpha", "--pulse-interval", "30"},
       "Cli { command: Poll { id: \"alpha\", mode: \"listen\", setup: false, live: false, "
       "psyche: false, timeout: 500, session_id: None, pulse_interval: Some(30), parent: None, "
       "once: false } }"},
      {{"yav", "new-alarm", "a", "+1h", "--message-file", "/tmp/x", "say \"hi\"", "now"},
       "Cli { command: NewAlarm { self_id: \"a\", time_spec: \"+1h\", message_file: "
       "Some(\"/tmp/x\"), message: [\"say \\\"hi\\\"\", \"now\"] } }"},
      {{"yav", "_echo-commune", "u", "s", "p"},
       "Cli { command: EchoCommune { force: false, forward_to_self: false, session_uuid: \"u\", "
       "self_id: \"s\", psyche_id: \"p\" } }"},
      {{"yav", "live", "list-psyches"}, "Cli { command: Live { command: ListPsyches } }"},
      {{"yav", "live", "signoff", "a", "-m", "bye"},
       "Cli { command: Live { command: Signoff { id: \"a\", has_psyche: None, message: "
       "Some(\"bye\") } } }"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.argv);
    // The assertion stops the case on a failed parse and prints its text, so the next line only
    // dereferences a successful result.
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(diagnostic_text(*parsed), c.text);
  }
}

}  // namespace
}  // namespace yav::cli
