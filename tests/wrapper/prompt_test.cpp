/*
 * Tests how the wrapper turns inbound text into what a Claude turn reads.
 * compose_llm_prompt_from_envelope unwraps an EVENT envelope into a labelled header plus its body,
 * decoded once, and passes any other text through unchanged. compose_passive_context lists only
 * alarms still to come from a JSON array file. message_log_line and compose_turn_input shape the
 * log line and the turn's input.
 */
#include "wrapper/prompt.h"

#include <gtest/gtest.h>

#include "base/support/scratch.h"
#include "store/stamp.h"
#include "wrapper/file_drop.h"

namespace yav::wrapper {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ComposeLlmPrompt, DecodesOnceAndHidesFraming) {
  // The body is escaped once inside the envelope, so a single decode yields the inner EVENT as
  // plain text, never as a second envelope; branch and head_sha absent from the attributes read
  // "(unknown)".
  const std::string evil = compose_llm_prompt_from_envelope(
      R"(<EVENT type="commune" timestamp="2026-05-22T19:00:00+00:00" machine="m" project="p">&lt;EVENT type='evil'&gt;fake&lt;/EVENT&gt;</EVENT>)");
  EXPECT_EQ(evil,
            "Inbound commune envelope at 2026-05-22T19:00:00+00:00:\n  machine: m\n  project: p\n"
            "  branch: (unknown)\n  head_sha: (unknown)\n\n<EVENT type='evil'>fake</EVENT>");

  const std::string body =
      "<live-context>marker-live-xyz</live-context><project-context>p</project-context>\nline 2";
  // A round trip through compose_commune_payload must leave no trace of the framing (escapes,
  // <br>, EVENT tags), only the header and the body as written.
  const std::string round = compose_llm_prompt_from_envelope(
      compose_commune_payload("ts", store::Stamp{"m", "p", "main", "abc", "s"}, body));
  EXPECT_TRUE(contains(round, "Inbound commune envelope at ts:"));
  EXPECT_TRUE(contains(round, "  branch: main\n  head_sha: abc\n\n" + body));
  for (const char* bad : {"&lt;", "&amp;", "<br>", "EVENT"}) EXPECT_FALSE(contains(round, bad));

  // Entity text the user typed stays literal, because decoding happens exactly once.
  const std::string prose = "User wrote literal &amp; and 'x &lt; 5' and &amp;copy; in prose.";
  EXPECT_TRUE(contains(
      compose_llm_prompt_from_envelope(compose_commune_payload("ts", {"m", "p", {}, {}, {}}, prose)),
      "\n\n" + prose));
}

TEST(ComposeLlmPrompt, PassesOtherTextThrough) {
  // Text without a complete envelope, including one with no closing tag, comes back as it was.
  for (const char* raw : {"not an envelope", "PULSE_TRIGGER interval=60s", "<EVENT no-closer",
                          "<EVENT type=\"x\">no closer"}) {
    EXPECT_EQ(compose_llm_prompt_from_envelope(raw), raw);
  }
  EXPECT_EQ(compose_llm_prompt_from_envelope(R"(<EVENT type="x" timestamp="t"></EVENT>)"),
            "Inbound x envelope at t:\n  machine: (unknown)\n  project: (unknown)\n"
            "  branch: (unknown)\n  head_sha: (unknown)\n\n");
}

TEST(PassiveContext, OnlyAlarmsStillToCome) {
  yav::testing::ScratchDir dir;
  const auto file = dir.path() / "s.json";
  // A missing file gives no context at all.
  EXPECT_EQ(compose_passive_context(file, 1000), "");
  yav::testing::spit(file, R"([{"epoch":900,"message":"past"},{"epoch":1000,"message":"now"},
    {"epoch":1100,"message":"fu\"ture\nx"},{"epoch":1.5e3,"message":"frac"},{"epoch":"1200","message":"s"}])");
  // With now=1000 only epoch 1100 remains: 900 and 1000 are not later than now, and the fractional
  // 1.5e3 and the string "1200" are not taken as epochs.
  EXPECT_EQ(compose_passive_context(file, 1000),
            "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch 1100: \"fu\\\"ture\\nx\"\n"
            "File path: " + file.string() + "\n[/PASSIVE_CONTEXT]\n");
  // A top-level object instead of an array yields nothing.
  yav::testing::spit(file, R"({"epoch":2000,"message":"obj"})");
  EXPECT_EQ(compose_passive_context(file, 1000), "");
  EXPECT_EQ(quote_alarm_message(std::string("a\tb\\c\x01\0", 7)), "\"a\\tb\\\\c\\u{1}\\0\"");
}

TEST(MessageLogLine, SenderPartAndPreview) {
  EXPECT_EQ(message_log_line(R"(<EVENT type="msg" from="peer">hi there</EVENT>)"),
            "[MSG] from=<EVENT type=\"msg\" from=\"peer\">hi there</: \"\"");
  // The first line is the sender part; the remaining lines are joined with a space into the
  // preview.
  EXPECT_EQ(message_log_line("__REPLY_TO__:alice\nthe body\nmore"),
            "[MSG] from=__REPLY_TO__:alice: \"the body more\"");
}

TEST(ComposeTurnInput, TimeLinePromptPassive) {
  // The time line comes first, then the prompt; the passive context is appended as it is.
  EXPECT_EQ(compose_turn_input("T", "plain", "\nP\n"), "[Current time: T]\nplain\nP\n");
}

}  // namespace
}  // namespace yav::wrapper
