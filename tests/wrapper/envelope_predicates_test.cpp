/*
 * Tests the predicates that read EVENT envelopes out of wrapper messages: whether a message is a
 * real init_signoff envelope, whether it is a file_drop whose kind and path agree, and the
 * attribute readers beneath them. extract_attr_value reads a single attribute, matching only an
 * attribute of exactly that name in the opening tag and decoding entities once. parse_event_attrs
 * reads the whole opening tag into a map and keeps whatever it read before a malformed attribute.
 * Each test runs a table and prints the input when a case fails.
 */
#include "wrapper/envelope_predicates.h"

#include <gtest/gtest.h>

#include <string>

namespace yav::wrapper {
namespace {

TEST(IsInitSignoffEnvelope, OnlyRealFraming) {
  // The type match ignores case and holds even inside an outer msg envelope. A mention in prose,
  // entity-escaped text, another event type, or two blanks before type does not count as the
  // envelope.
  const std::pair<std::string, bool> cases[] = {
      {R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00">Signoff initiated by Self</EVENT>)",
       true},
      {R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>night night</EVENT>)",
       true},
      {R"(<EVENT type="INIT_SIGNOFF" timestamp="...">body</EVENT>)", true},
      {R"(<EVENT type="msg" from="x"><EVENT type="init_signoff" timestamp="t">body</EVENT></EVENT>)",
       true},
      {R"(<EVENT type="echo_commune" from="a-psyche">init_signoff &quot;init_signoff&quot; drain_stale_init_signoffs</EVENT>)",
       false},
      {R"(<EVENT type="msg" from="user">discussing &lt;EVENT type=&quot;init_signoff&quot;&gt; for documentation</EVENT>)",
       false},
      {"init_signoff is the message that tears down the wrapper", false},
      {"discussion of drain_stale_init_signoffs and its three call sites", false},
      {"INIT_SIGNOFF (ts): body", false},
      {"", false},
      {R"(<EVENT type="msg" from="someone">hello world</EVENT>)", false},
      {R"(<EVENT type="latent signoff" written_at="t" cleared_from="p">body</EVENT>)", false},
      {R"(<EVENT type="file_drop" kind="signoff" path="/x/.claude/a-signoff.md" from="a"></EVENT>)",
       false},
      {R"(<EVENT  type="init_signoff">two blanks</EVENT>)", false},
  };
  for (const auto& [msg, expected] : cases)
    EXPECT_EQ(is_init_signoff_envelope(msg), expected) << msg;
}

TEST(ParseFileDropEvent, AcceptsOnlyMatchingKindAndDropPath) {
  // A drop is accepted only with a lower-case kind of commune or signoff, a closing tag, and a
  // forward-slash path whose file sits directly in the project's dot-folder and is named with a
  // -<kind>.md ending. The path is entity-decoded once. The case of the name before the suffix is
  // kept as written.
  const std::pair<std::string, std::optional<FileDrop>> cases[] = {
      {R"(<EVENT type="file_drop" kind="commune" path="C:/work/proj/.claude/alpha-commune.md" from="alpha"></EVENT>)",
       FileDrop{"commune", "C:/work/proj/.claude/alpha-commune.md"}},
      {R"(<EVENT type="file_drop" kind="signoff" path="C:/work/proj/.claude/alpha-signoff.md" from="alpha"></EVENT>)",
       FileDrop{"signoff", "C:/work/proj/.claude/alpha-signoff.md"}},
      {R"(<event type="file_drop" kind="commune" path="/X/.claude/Alpha-commune.md" from="alpha"></event>)",
       FileDrop{"commune", "/X/.claude/Alpha-commune.md"}},
      {R"(<EVENT type="file_drop" kind="commune" path="/a&amp;b/.claude/x-commune.md"></EVENT>)",
       FileDrop{"commune", "/a&b/.claude/x-commune.md"}},
      {R"(<EVENT type="file_drop" kind="commune" path="/etc/passwd"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/home/me/.claude/wrong-name.md"></EVENT>)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/tmp/alpha-commune.md"></EVENT>)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="rogue" path="/x/.claude/alpha-rogue.md"></EVENT>)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="Commune" path="/x/.claude/alpha-Commune.md"></EVENT>)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="" path="/x/.claude/alpha-commune.md"></EVENT>)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/x/.claude/alpha-commune.md">)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="signoff" path="/x/.claude/alpha-commune.md"></EVENT>)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="C:\p\.claude\alpha-commune.md"></EVENT>)",
       std::nullopt},
      // A look-alike attribute, or one in the body, is not the envelope's path.
      {R"(<EVENT type="file_drop" kind="commune" xpath="/x/.claude/alpha-commune.md"></EVENT>)",
       std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune">path="/x/.claude/alpha-commune.md"</EVENT>)",
       std::nullopt},
  };
  // The optional's equality compares both kind and path, so a case with the right kind but a
  // wrongly decoded path fails.
  for (const auto& [msg, expected] : cases) EXPECT_EQ(parse_file_drop_event(msg), expected) << msg;
}

TEST(ExtractAttrValue, DecodesOnce) {
  // Entities are decoded in a single pass, so &amp;lt; becomes &lt; and not <.
  EXPECT_EQ(extract_attr_value(R"(<EVENT v="a&amp;lt;b")", "v"), "a&lt;b");
  EXPECT_EQ(extract_attr_value(R"(<EVENT v="say &quot;hi&quot;")", "v"), "say \"hi\"");
  // Only the attribute of that very name, never one that ends in it or a value holding it.
  EXPECT_EQ(extract_attr_value(R"(<EVENT xkind="a" kind="b")", "kind"), "b");
  EXPECT_EQ(extract_attr_value(R"(<EVENT xpath="/x/.claude/a-commune.md")", "path"), std::nullopt);
  // Text inside another attribute's quoted value is not read as an attribute, so the real path
  // after it is found.
  EXPECT_EQ(extract_attr_value(R"(<EVENT note="a path=" path="b")", "path"), "b");
  // An unclosed quote gives no value, and an empty value also returns nullopt here, whereas
  // parse_event_attrs keeps it as "".
  EXPECT_EQ(extract_attr_value(R"(<EVENT v="open)", "v"), std::nullopt);
  EXPECT_EQ(extract_attr_value(R"(<EVENT v="")", "v"), std::nullopt);
}

TEST(ParseEventAttrs, KeepsWhatWasReadBeforeAFault) {
  using Map = std::map<std::string, std::string>;
  // Parsing stops at the first bare name, unquoted value or unclosed quote but keeps the pairs
  // read before it. A repeated name keeps its last value, a tab separates attributes like a blank,
  // and &amp;apos; is decoded only once.
  const std::pair<std::string, Map> cases[] = {
      {R"(<EVENT type="x" timestamp="t")", Map{{"type", "x"}, {"timestamp", "t"}}},
      {"<EVENT", Map{}},
      {R"(<EVENT type="a" broken)", Map{{"type", "a"}}},
      {R"(<EVENT type="a" k=v)", Map{{"type", "a"}}},
      {R"(<EVENT type="a" note="open)", Map{{"type", "a"}}},
      {R"(<EVENT type="a" type="b" e="")", Map{{"type", "b"}, {"e", ""}}},
      {"<EVENT\tq=\"it&apos;s &amp;apos;\"", Map{{"q", "it's &apos;"}}},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(parse_event_attrs(tag), expected) << tag;
}

}  // namespace
}  // namespace yav::wrapper
