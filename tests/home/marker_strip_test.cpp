/*
 * Checks that strip_routing_marker removes one routing comment only from the very start of a text
 * or from the line right after a short front-matter block, and returns every other text unchanged.
 * The table walks the edges: a marker with and without a line feed, front matter of ten lines
 * against eleven, unclosed front matter, a fence running straight into the marker, a blank line
 * between, two markers of which only the first goes, and input shorter than the marker prefix.
 * read_context_body_stripped reads a file, applies the same strip, and reports a read failure by
 * its std::errc code.
 */
#include "home/marker_strip.h"

#include <gtest/gtest.h>

#include <string>

#include "support/perch_tree.h"

namespace yav::home {
namespace {

// The strip goes by the comment's leading prefix rather than this whole text: in the two-marker
// case a short comment with another source is stripped, while a qvl:routedhmm comment is not.
const std::string kMarker = "<!-- qvl:source=direct qvl:routed_at=2026-05-22T18:30:00Z -->";

std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

struct StripCase {
  const char* what;
  std::string input;
  std::string expected;
};

// The front-matter limit counts the lines between the fences: ten key lines still let the marker
// after them go, eleven keep it. The marker must sit on its own line directly after the closing
// fence, or at offset zero.
TEST(StripRoutingMarker, RemovesOnlyAMarkerAtTheStartOrRightAfterShortFrontMatter) {
  const std::vector<StripCase> cases = {
      {"marker at start", kMarker + "\nbody line one\nbody line two\n",
       "body line one\nbody line two\n"},
      {"marker alone", kMarker + "\n", ""},
      {"marker alone without line feed", kMarker, ""},
      {"marker after front matter, running to the end", "---\nmachine: m1\n---\n" + kMarker,
       "---\nmachine: m1\n---\n"},
      {"marker after front matter",
       "---\nmachine: m1\nproject: foo\n---\n" + kMarker + "\n<live-context>body</live-context>\n",
       "---\nmachine: m1\nproject: foo\n---\n<live-context>body</live-context>\n"},
      {"front matter without marker",
       "---\nmachine: m1\nproject: foo\n---\n<live-context>body</live-context>\n",
       "---\nmachine: m1\nproject: foo\n---\n<live-context>body</live-context>\n"},
      {"other comment", "<!-- qvl:routedhmm something else -->\nbody\n",
       "<!-- qvl:routedhmm something else -->\nbody\n"},
      {"plain", "plain body without marker\nmore lines\n",
       "plain body without marker\nmore lines\n"},
      {"eleven-line front matter", "---\n" + repeat("k: v\n", 11) + "---\n" + kMarker + "\nbody\n",
       "---\n" + repeat("k: v\n", 11) + "---\n" + kMarker + "\nbody\n"},
      {"ten-line front matter", "---\n" + repeat("k: v\n", 10) + "---\n" + kMarker + "\nbody\n",
       "---\n" + repeat("k: v\n", 10) + "---\nbody\n"},
      {"unclosed front matter", "---\nmachine: m1\nproject: foo (no closing fence)\nmore body\n",
       "---\nmachine: m1\nproject: foo (no closing fence)\nmore body\n"},
      {"closing fence without line feed", "---\nk: v\n---" + kMarker + "\n",
       "---\nk: v\n---" + kMarker + "\n"},
      {"two markers", "<!-- qvl:source=a -->\n<!-- qvl:source=b -->\nbody\n",
       "<!-- qvl:source=b -->\nbody\n"},
      {"marker on second line", "body\n" + kMarker + "\n", "body\n" + kMarker + "\n"},
      {"blank line before marker", "---\nk: v\n---\n\n" + kMarker + "\nbody\n",
       "---\nk: v\n---\n\n" + kMarker + "\nbody\n"},
      {"shorter than the prefix", "<!-- qvl:sourc", "<!-- qvl:sourc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_routing_marker(c.input), c.expected) << c.what;
  }
}

class ReadContextBody : public yav::testing::HomeTest {};

// The file itself is never written. A missing file reports no_such_file_or_directory, and a byte
// that is not UTF-8 reports illegal_byte_sequence, so the reader checks the encoding before
// stripping.
TEST_F(ReadContextBody, ReadsTheFileAndKeepsTheKindOfAReadError) {
  auto file = work() / "live_context.md";
  yav::testing::spit(file, kMarker + "\nbody\n");
  auto body = read_context_body_stripped(file);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "body\n");
  EXPECT_EQ(yav::testing::slurp(file), kMarker + "\nbody\n") << "the file is never written";

  auto missing = read_context_body_stripped(work() / "nonexistent.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  yav::testing::spit(file, "bad \xff byte\n");
  auto invalid = read_context_body_stripped(file);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, std::errc::illegal_byte_sequence);
}

}  // namespace
}  // namespace yav::home
