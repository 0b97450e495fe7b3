/*
 * Tests the rules for perch and agent ids. classify reads a kind from a lower-case suffix, and
 * inferred_parent gives the part before the suffix for psyche and worker ids. Three validators
 * check agent ids, session ids and names used as path components. validate_id returns an error
 * holding the rejected id and a message rather than throwing.
 */
#include "base/perch_id.h"

#include <gtest/gtest.h>

namespace yav::base {
namespace {

TEST(Classify, SuffixRules) {
  struct Case {
    std::string id;
    PerchKind kind;
    std::optional<std::string> parent;
  };
  using K = PerchKind;
  // Only the last suffix counts, and it needs a non-empty stem. After -w there must be at least
  // one digit and nothing else, with 0 and leading zeros allowed. Spine and touch ids have no
  // inferred parent, and upper-case suffixes are not recognised.
  const Case cases[] = {
      {"alpha", K::Self_, std::nullopt},
      {"alpha-psyche", K::Psyche, "alpha"},
      {"alpha-w1", K::Worker, "alpha"},
      {"alpha-w42", K::Worker, "alpha"},
      {"alpha-w0", K::Worker, "alpha"},
      {"alpha-w007", K::Worker, "alpha"},
      {"alpha-w", K::Self_, std::nullopt},
      {"alpha-wa", K::Self_, std::nullopt},
      {"-w1", K::Self_, std::nullopt},
      {"-w", K::Self_, std::nullopt},
      {"alpha-spine", K::Spine, std::nullopt},
      {"alpha-touch", K::Touch, std::nullopt},
      {"alpha-psyche-w1", K::Worker, "alpha-psyche"},
      {"-psyche", K::Self_, std::nullopt},
      {"-spine", K::Self_, std::nullopt},
      {"-touch", K::Self_, std::nullopt},
      {"x-psyche", K::Psyche, "x"},
      {"x-spine", K::Spine, std::nullopt},
      {"x-touch", K::Touch, std::nullopt},
      {"alpha-W1", K::Self_, std::nullopt},
      {"alpha-w1-psyche", K::Psyche, "alpha-w1"},
      {"alpha-w1-w", K::Self_, std::nullopt},
      {"alpha-w1-wx", K::Self_, std::nullopt},
      {"alpha-PSYCHE", K::Self_, std::nullopt},
      {"", K::Self_, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.id), c.kind) << c.id;
    EXPECT_EQ(inferred_parent(c.id), c.parent) << c.id;
  }
}

TEST(ValidateId, AgentIdRule) {
  const std::string accepted[] = {"alpha",    "alpha-1",           "a_b_c", "A1", "X-Y-Z-9",
                                  "abcdefgh", std::string(64, 'x')};
  // 64 characters is the longest accepted length; 65 is refused below.
  for (const auto& id : accepted) EXPECT_TRUE(validate_id(id)) << id;

  std::vector<std::string> rejected = {"", "../x", std::string(65, 'x'), "é", "alph\xC3\xA9"};
  // Each punctuation, space or control character, NUL included, is refused when it stands between
  // two letters.
  for (char c : std::string("/\\ ;|&$`\"'.\n") + std::string(1, '\0')) {
    rejected.push_back(std::string("a") + c + "b");
  }
  for (const auto& id : rejected) {
    auto r = validate_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().id, id);
  }
  EXPECT_EQ(validate_id("../x").error().message(),
            "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}");
  // An id goes on command lines, where a leading '-' would make it an option.
  for (const char* id : {"-x", "--help", "-"}) EXPECT_FALSE(validate_id(id)) << id;
  EXPECT_EQ(validate_id("--settings").error().message(),
            "invalid agent_id '--settings': must not begin with '-'");
  // A trailing dash is allowed; only the first character is restricted.
  EXPECT_TRUE(validate_id("x-"));
}

TEST(SessionId, LettersDigitsDashAndUnderscoreNotFirstADash) {
  // A session id takes 1 to 128 letters, digits, dashes and underscores, and may not begin with a
  // dash.
  for (const char* id : {"0b7c6a52-1111-2222-3333-444455556666", "1713600000123-42", "s", "_x"})
    EXPECT_TRUE(is_session_id(id)) << id;
  for (const std::string& id :
       {std::string(), std::string("-x"), std::string("--resume"), std::string("a b"),
        std::string("a/b"), std::string("a.b"), std::string("a=b"), std::string(129, 'a')})
    EXPECT_FALSE(is_session_id(id)) << id;
  EXPECT_TRUE(is_session_id(std::string(128, 'a')));
}

TEST(CheckPathName, RefusesAnythingThatCouldLeaveItsFolder) {
  // Path names refuse empty and dot names, separators, spaces, dots and non-ASCII, so that no name
  // can reach outside its folder.
  for (std::string bad : {"", ".", "..", "../x", "a/b", "/abs", "a\\b", "a b", "a.b", "é"}) {
    EXPECT_FALSE(check_path_name(bad)) << bad;
  }
  // A NUL inside the name is refused too; the explicit length keeps it in the string.
  EXPECT_FALSE(check_path_name(std::string("a\0b", 3)));
  EXPECT_TRUE(check_path_name("alpha-psyche-w12"));
  // Nested ids grow past the 64 characters of an agent id.
  EXPECT_TRUE(check_path_name(std::string(64, 'x') + "-psyche"));
  // The message shows control characters escaped, so it stays on one line.
  auto msg = check_path_name(std::string("a\nb", 3)).error().message();
  EXPECT_EQ(msg.find('\n'), std::string::npos);
  EXPECT_NE(msg.find("a\\x0ab"), std::string::npos);
}

}  // namespace
}  // namespace yav::base
