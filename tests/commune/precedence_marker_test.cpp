#include "commune/precedence_marker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace yav::commune {
namespace {

constexpr const char* kAt = "2026-05-22T18:30:00Z";
const std::string kDirect = "<!-- qvl:source=direct qvl:routed_at=2026-05-22T18:30:00Z -->\n";

TEST(PrependPrecedenceMarker, PutsTheMarkerInItsSlotAndReplacesAnOldOne) {
  const std::string fm = "---\nmachine: m1\nproject: p\n---\n";
  const std::string ten = "---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n---\n";
  const std::string eleven = "---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n---\n";
  const std::string old = "<!-- qvl:source=llm qvl:routed_at=2026-01-01T00:00:00Z -->\n";
  const struct {
    const char* name;
    std::string content, expected;
  } cases[] = {
      {"plain", "<live-context>body</live-context>\n",
       kDirect + "<live-context>body</live-context>\n"},
      {"after front matter", fm + "body\n", fm + kDirect + "body\n"},
      {"unclosed front matter", "---\nincomplete yaml\nmore body",
       kDirect + "---\nincomplete yaml\nmore body"},
      {"ten-line front matter", ten + "x", ten + kDirect + "x"},
      {"eleven-line front matter", eleven + "x", kDirect + eleven + "x"},
      {"old marker at line 1", old + "rest\n", kDirect + "rest\n"},
      {"old marker after front matter", fm + old + "rest\n", fm + kDirect + "rest\n"},
      {"marker alone without line feed", old.substr(0, old.size() - 1), kDirect},
      {"marker-like line elsewhere stays", "a\n" + old, kDirect + "a\n" + old},
      {"old marker with CRLF is replaced", "<!-- qvl:source=llm qvl:routed_at=x -->\r\nrest",
       kDirect + "rest"},
      {"empty", "", kDirect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepend_precedence_marker_at(c.content, "direct", kAt), c.expected) << c.name;
  }
}

TEST(ParsePrecedenceMarker, ReadsTheSlotOnly) {
  const struct {
    const char* name;
    std::string content;
    std::optional<Marker> marker;
  } cases[] = {
      {"line 1", kDirect + "body", Marker{"direct", kAt}},
      {"after front matter", "---\nmachine: m\n---\n<!-- qvl:source=llm qvl:routed_at=t -->\n",
       Marker{"llm", "t"}},
      {"line 1 ignored behind front matter", kDirect + "---\nm: x\n---\nbody",
       Marker{"direct", kAt}},
      {"front matter then no marker", "---\nm: x\n---\nbody\n" + kDirect, std::nullopt},
      {"source only", "<!-- qvl:source=direct -->\nbody", std::nullopt},
      {"no marker", "just text\n", std::nullopt},
      {"routed_at first", "<!-- qvl:routed_at=t qvl:source=direct -->\n", std::nullopt},
      {"CRLF", "<!-- qvl:source=direct qvl:routed_at=t -->\r\nbody", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_precedence_marker(c.content), c.marker) << c.name;
}

TEST(ParseMarkerLine, TokensAndBounds) {
  // On its own, parse_marker_line takes the two tokens in any order among other words and splits
  // on tabs and Unicode spaces. It keeps the last of a repeated token, allows an empty value, and
  // needs the line to end exactly in -->.
  const struct {
    std::string line;
    std::optional<Marker> marker;
  } cases[] = {
      {"<!-- qvl:source=direct qvl:routed_at=t -->", Marker{"direct", "t"}},
      {"<!-- qvl:routed_at=t extra qvl:source=a -->", Marker{"a", "t"}},
      {"<!-- \tqvl:source=a\u00a0\u2003qvl:routed_at=b  -->", Marker{"a", "b"}},
      {"<!-- qvl:source=a qvl:source=b qvl:routed_at= -->", Marker{"b", ""}},
      {"<!-- qvl:source=a qvl:routed_at=b", std::nullopt},
      {"<!-- qvl:source=a qvl:routed_at=b -->\r", std::nullopt},
      {"<!--  -->", std::nullopt},
      {"<!-- -->", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_marker_line(c.line), c.marker) << c.line;
}

}  // namespace
}  // namespace yav::commune
