/*
 * Checks three terminal helpers: strip_ansi removes only CSI escapes, trace_enabled rereads
 * QVL_TRACE, and yav_status colours a line on standard error.
 */
#include "base/terminal.h"

#include <gtest/gtest.h>

#include "base/support/scratch.h"
#include "base/trace.h"

namespace yav::base {
namespace {

TEST(StripAnsi, RemovesCsiSequencesOnly) {
  struct Case {
    std::string in, out;
  };
  const std::string esc = "\x1b";
  const std::string ready = "✓ READY:alpha-psyche (qvl v1.11.6)";
  // The check mark takes three bytes in UTF-8 and the other 33 characters take one each, so 36
  // confirms the text is held as UTF-8.
  ASSERT_EQ(ready.size(), 36u);
  // Only ESC followed by '[' is removed, up to its final byte. An unfinished one at the end is
  // dropped, a newline or DEL ends it and is kept, and an invalid byte becomes the replacement
  // character.
  const Case cases[] = {
      {esc + "[36m" + ready + esc + "[0m", ready},
      {"plain text no escapes", "plain text no escapes"},
      {esc + "[1;31mred" + esc + "[0m", "red"},
      {"a" + esc + "[2Kb" + esc + "[?25lc", "abc"},
      {"x" + esc, "x" + esc},
      {esc + "]0;title\x07", esc + "]0;title\x07"},
      {esc + "(B", esc + "(B"},
      {"end" + esc + "[12", "end"},
      {esc + "[\nline", "\nline"},
      {esc + "[1\x7f" + "x",
       "\x7f"
       "x"},
      {"", ""},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

TEST(Trace, SwitchFollowsQvlTraceOnEveryCall) {
  yav::testing::EnvGuard env;
  env.unset("QVL_TRACE");
  EXPECT_FALSE(trace_enabled());
  struct Case {
    const char* value;
    bool on;
  };
  // The last value is not UTF-8: the encoded half of a surrogate pair, which the environment
  // of either system can hold (Windows keeps UTF-16, where a lone half is possible).
  for (const Case c :
       {Case{"1", true}, Case{"yes", true}, Case{"00", true}, Case{" 0", true}, Case{"false", true},
        Case{"0", false}, Case{"", false}, Case{"\xed\xa0\x80", false}}) {
    // Only "0", the empty value and text that is not UTF-8 turn tracing off, so "00", " 0" and
    // "false" leave it on.
    env.set("QVL_TRACE", c.value);
    EXPECT_EQ(trace_enabled(), c.on) << c.value;
  }
}

TEST(YavStatus, WritesCyanLineToStandardError) {
  ::testing::internal::CaptureStderr();
  yav_status("✓ READY:alpha");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\x1b[36m✓ READY:alpha\x1b[0m\n");
}

}  // namespace
}  // namespace yav::base
