#include "wrapper/reply_text.h"

#include <gtest/gtest.h>

namespace yav::wrapper {
namespace {

struct ExtractCase {
  const char* name;
  std::string out;
  OutputForm form;
  std::string want;
};

TEST(ExtractClaudeReplyText, Shapes) {
  const std::string stream_ab =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"x"},{"type":"text","text":"B"}]}})"
      "\n"
      R"({"type":"result","result":"C"})";
  const ExtractCase cases[] = {
      {"white space only", " \n\t ", OutputForm::Json, ""},
      {"plain text trimmed", "\n\n  hello there \n", OutputForm::Json, "hello there"},
      {"whole result untrimmed", "{\"result\":\"  padded  \"}\n", OutputForm::Json, "  padded  "},
      {"empty result", R"({"result":""})", OutputForm::Json, ""},
      {"numeric result is the output", R"({"result":5})", OutputForm::Json, R"({"result":5})"},
      {"assistant texts win over result", stream_ab, OutputForm::Json, "A\nB"},
      {"last result without texts",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})"
       "\n"
       R"({"type":"result","result":"C"})",
       OutputForm::Json, "C"},
      {"two results, last wins", "{\"result\":\"X\"}\r\n{\"result\":\"Y\"}", OutputForm::Json, "Y"},
      {"non-JSON lines ignored",
       "noise\n{\"type\":\"result\",\"result\":\"R\"}\nmore noise", OutputForm::Json, "R"},
      {"no line parses", "a\nb", OutputForm::Json, "a\nb"},
      {"capital Assistant ignored",
       R"({"type":"Assistant","message":{"content":[{"type":"text","text":"A"}]}})"
       "\n"
       R"({"result":"R"})",
       OutputForm::Json, "R"},
      // A turn that asked for plain text keeps its text, even one shaped like JSON.
      {"plain reply shaped like a result", R"({"result":"not the reply"})", OutputForm::Text,
       R"({"result":"not the reply"})"},
      {"plain reply with markers", "  [[REPLY]]hi[[/REPLY]]\n", OutputForm::Text,
       "[[REPLY]]hi[[/REPLY]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_claude_reply_text(c.out, c.form), c.want) << c.name;
  }
}

TEST(ParseMarkers, Table) {
  struct Case {
    const char* reply;
    std::vector<Marker> want;
  };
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_markers(c.reply), c.want) << c.reply;
  }
}

}  // namespace
}  // namespace yav::wrapper
