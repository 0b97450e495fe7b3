/*
 * Tests that extract_claude_reply_text picks the reply out of what the client printed, whether
 * plain text or lines of JSON, and that parse_markers pulls typed [[TYPE]]...[[/TYPE]] blocks from
 * that reply. Each test runs a table of cases through one call and labels any failure with the
 * case name or input. A final check chains both calls, so a quote escaped in the JSON stream
 * reaches the marker body as a bare quote.
 */
#include "wrapper/reply_text.h"

#include <gtest/gtest.h>

namespace yav::wrapper {
namespace {

// One table row: name labels a failure, out is the raw client output and want the expected reply.
struct ExtractCase {
  const char* name;
  std::string out;
  std::string want;
};

TEST(ExtractClaudeReplyText, Shapes) {
  // The assistant's text blocks "A" and "B" sit around a tool_use entry, and a result "C" follows;
  // the expected "A\nB" shows text blocks are joined by a newline and win over the result.
  const std::string stream_ab =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"x"},{"type":"text","text":"B"}]}})"
      "\n"
      R"({"type":"result","result":"C"})";
  // Every line carries the quote escaped, yet the expected text holds a bare quote, so the JSON
  // string must be decoded, not copied.
  const std::string stream_quote =
      R"({"type":"system","subtype":"init"})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"[[REPLY]]a\"b[[/REPLY]]"}]}})"
      "\n"
      R"({"type":"result","result":"[[REPLY]]a\"b[[/REPLY]]"})";
  // Plain text is trimmed while a result string is kept with its spaces; a non-string result, or
  // output where no line parses, comes back as the whole output.
  const ExtractCase cases[] = {
      {"white space only", " \n\t ", ""},
      {"plain text trimmed", "\n\n  hello there \n", "hello there"},
      {"whole result untrimmed", "{\"result\":\"  padded  \"}\n", "  padded  "},
      {"empty result", R"({"result":""})", ""},
      {"numeric result is the output", R"({"result":5})", R"({"result":5})"},
      {"assistant texts win over result", stream_ab, "A\nB"},
      {"last result without texts",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})"
       "\n"
       R"({"type":"result","result":"C"})",
       "C"},
      {"two results, last wins", "{\"result\":\"X\"}\r\n{\"result\":\"Y\"}", "Y"},
      {"non-JSON lines ignored", "noise\n{\"type\":\"result\",\"result\":\"R\"}\nmore noise", "R"},
      {"no line parses", "a\nb", "a\nb"},
      {"capital Assistant ignored",
       R"({"type":"Assistant","message":{"content":[{"type":"text","text":"A"}]}})"
       "\n"
       R"({"result":"R"})",
       "R"},
      // A turn asks for plain text, yet whichever shape the client printed is read: a
      // plain reply that is exactly one result object is that result.
      {"plain reply shaped like a result", R"({"result":"the reply"})", "the reply"},
      {"spaced result read, not logged raw", "{\"result\":\"  spaced \u2026\"}", "  spaced \u2026"},
      {"plain reply with markers", "  [[REPLY]]hi[[/REPLY]]\n", "[[REPLY]]hi[[/REPLY]]"},
      {"stream text with a quote", stream_quote, "[[REPLY]]a\"b[[/REPLY]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_claude_reply_text(c.out), c.want) << c.name;
  }
  // What a peer receives from the stream: the text, not its JSON escape.
  EXPECT_EQ(parse_markers(extract_claude_reply_text(stream_quote)),
            (std::vector<Marker>{{"REPLY", "a\"b"}}));
}

TEST(ParseMarkers, Table) {
  struct Case {
    const char* reply;
    std::vector<Marker> want;
  };
  // Bodies are trimmed, as " hello " gives "hello"; an opener pairs with the nearest closer of its
  // exact type, so nested "[[REPLY]][[REPLY]]inner[[/REPLY]]" yields "[[REPLY]]inner" and the
  // stray closers after it are ignored.
  const Case cases[] = {
      {"no markers at all", {}},
      {"[[REPLY]] hello [[/REPLY]]", {{"REPLY", "hello"}}},
      {"text [[NOTIFY]]\nline one\nline two\n[[/NOTIFY]] and [[REPLY]]r[[/REPLY]]",
       {{"NOTIFY", "line one\nline two"}, {"REPLY", "r"}}},
      {"[[REPLY]]a[[/REPLY]][[REPLY]]b[[/REPLY]]", {{"REPLY", "a"}, {"REPLY", "b"}}},
      {"[[CUSTOM_X]]c[[/CUSTOM_X]]", {{"CUSTOM_X", "c"}}},
      {"[[REPLY]] never closed", {}},
      {"[[reply]]lower[[/reply]]", {}},
      {"[[REPLY]]a[[/NOTIFY]]", {}},
      {"[[ ]] [[]] [[REPLY]]ok[[/REPLY]]", {{"REPLY", "ok"}}},
      // Closing tags are matched by their exact type, each used once.
      {"[[/REPLY]][[REPLY]]a[[/XREPLY]][[/REPLY]][[/REPLY]]", {{"REPLY", "a[[/XREPLY]]"}}},
      {"[[A]][[B]]x[[/A]]y[[/B]]", {{"A", "[[B]]x"}}},
      {"[[REPLY]][[REPLY]]inner[[/REPLY]] tail[[/REPLY]]", {{"REPLY", "[[REPLY]]inner"}}},
      {"[[NOTIFY]]open [[REPLY]]r[[/REPLY]]", {{"REPLY", "r"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_markers(c.reply), c.want) << c.reply;
  }
}

}  // namespace
}  // namespace yav::wrapper
