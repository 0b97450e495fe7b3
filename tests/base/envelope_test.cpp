/*
 * Tests parse_two_slice, which takes the text of a live-context section and a project-context
 * section out of a message body. The table fixes the rules. Each slice is trimmed of white space,
 * including non-ASCII spaces. Tags match only exactly, in lower case and without attributes, and
 * the order of the sections does not matter. When no live section closes and no project section is
 * found, the whole trimmed body becomes the live slice.
 */
#include "base/envelope.h"

#include <gtest/gtest.h>

namespace yav::base {
namespace {

TEST(TwoSlice, Table) {
  struct Case {
    std::string body;
    std::optional<std::string> live, project;
  };
  const auto none = std::nullopt;
  // An opening tag pairs with the next closing tag after it, so a second opening tag stays inside
  // the text. A stray closing tag before the opening one is skipped, and a project section nested
  // in the live one is read as well.
  const Case cases[] = {
      {"<live-context>\nonly live\n</live-context>", "only live", none},
      {"<project-context>only project</project-context>", none, "only project"},
      {"<live-context>\nagent slice body\n</live-context>\n<project-context>\nproject slice "
       "body\n</project-context>",
       "agent slice body", "project slice body"},
      {"<project-context>P first</project-context>\n<live-context>L after</live-context>",
       "L after", "P first"},
      {"<live-context></live-context><project-context></project-context>", "", ""},
      {"<live-context>\nrole: <i>evolving</i>\n<details>foo</details>\n</live-context>",
       "role: <i>evolving</i>\n<details>foo</details>", none},
      {"  no tags at all — just plain prose\n", "no tags at all — just plain prose", none},
      {"<live-context>\n\n   agent body   \n\n</live-context>\n\n<project-context>\n   project "
       "body   \n</project-context>\n",
       "agent body", "project body"},
      {"<live-context>\noops no close\n<project-context>\nproject body\n</project-context>", none,
       "project body"},
      {"<live-context>\nbroken\n", "<live-context>\nbroken", none},
      {"", "", none},
      {" \n\t ", "", none},
      {"<live-context>a<project-context>b</project-context>c</live-context>",
       "a<project-context>b</project-context>c", "b"},
      {"<live-context>a<live-context>b</live-context>", "a<live-context>b", none},
      {"</live-context>x<live-context>y</live-context>", "y", none},
      {"<live-context >x</live-context>", "<live-context >x</live-context>", none},
      {"<LIVE-CONTEXT>x</LIVE-CONTEXT>", "<LIVE-CONTEXT>x</LIVE-CONTEXT>", none},
      {"<live-context>\u00A0\u3000inner\u2003</live-context>", "inner", none},
  };
  for (const auto& c : cases) {
    TwoSlice got = parse_two_slice(c.body);
    EXPECT_EQ(got.live, c.live) << c.body;
    EXPECT_EQ(got.project, c.project) << c.body;
  }
}

}  // namespace
}  // namespace yav::base
