/*
 * Tests three things: reading the front block at the head of a live context file into a
 * store::Stamp, stripping that block, and cutting the pulse log. parse_yaml_frontmatter_text gives
 * a Stamp only when the text opens with a "---" fence, holds at most ten key lines before a
 * closing fence, and sets both machine and project; in every other case it gives nothing. It must
 * also read back what store::yaml_frontmatter writes. strip_frontmatter removes a block by its
 * shape alone, and strip_pulse_log drops everything from the first Pulse Log heading that has a
 * generation.
 */
#include "live/front_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace yav::live {
namespace {

using store::Stamp;

// One table row: a label shown on failure, the input text, and the expected Stamp, or nullopt when
// the text must be rejected.
struct FrontCase {
  const char* name;
  std::string text;
  std::optional<Stamp> stamp;
};

TEST(ParseYamlFrontmatter, ReadsTheBlockAtTheHeadOrNothing) {
  // These are ten lines, one of them blank, with machine repeated last. The limit cases below can
  // then wrap exactly ten lines, giving machine m2 because the later key wins, or eleven lines,
  // which are rejected.
  const std::string ten_lines =
      "machine: m\nproject: p\nbranch: b\nhead_sha: abc\n"
      "head_subject: s\nnote: x\nnote: y\nnote: z\n\nmachine: m2\n";
  // Quoted values are unescaped and may hold colons. A lone quote character is kept as it is.
  // Unquoted values keep any spaces after the first blank. Unknown keys are skipped. Keys with
  // upper-case letters, digits or hyphens, and empty keys, reject the whole block, as does a CRLF
  // fence or any line before the opening fence.
  const FrontCase cases[] = {
      {"five keys",
       "---\nmachine: hostA\nproject: p\nbranch: main\nhead_sha: abcdef1234\n"
       "head_subject: a subject\n---\nbody\n",
       Stamp{"hostA", "p", "main", "abcdef1234", "a subject"}},
      {"required only", "---\nmachine: m\nproject: p\n---\nbody\n", Stamp{"m", "p", {}, {}, {}}},
      {"quoted value keeps inner colon",
       "---\nmachine: m\nproject: p\nhead_subject: \"feat: x\"\n---\n",
       Stamp{"m", "p", {}, {}, "feat: x"}},
      {"escapes in quotes", "---\nmachine: \"a\\\\\\\"b\"\nproject: \"\"\n---\n",
       Stamp{"a\\\"b", "", {}, {}, {}}},
      {"single quote char stays", "---\nmachine: \"\nproject: p\n---\n",
       Stamp{"\"", "p", {}, {}, {}}},
      {"value not trimmed", "---\nmachine:  m \nproject: p\n---\n", Stamp{" m ", "p", {}, {}, {}}},
      {"unknown key ignored, later key wins",
       "---\nmachine: m\nnote: x\nproject: p\nproject: q\n---\n", Stamp{"m", "q", {}, {}, {}}},
      {"exactly ten lines", "---\n" + ten_lines.substr(0, ten_lines.size() - 1) + "\n---\n",
       Stamp{"m2", "p", "b", "abc", "s"}},
      {"eleven lines", "---\n" + ten_lines + "note: w\n---\n", std::nullopt},
      {"line without colon-blank", "---\nmachine: m\nrandom prose text\nproject: p\n---\nbody\n",
       std::nullopt},
      {"no leading fence", "# Heading\nbody\n", std::nullopt},
      {"no closing fence", "---\nmachine: m\nproject: p\nno-closing-fence\n", std::nullopt},
      {"machine only", "---\nmachine: m\n---\n", std::nullopt},
      {"upper-case key", "---\nMachine: m\nproject: p\n---\n", std::nullopt},
      {"digit in key", "---\nmachine: m\nproject: p\nkey1: v\n---\n", std::nullopt},
      {"hyphen in key", "---\nmachine: m\nproject: p\nhead-sha: v\n---\n", std::nullopt},
      {"empty key", "---\nmachine: m\nproject: p\n: v\n---\n", std::nullopt},
      {"CRLF fence", "---\r\nmachine: m\nproject: p\n---\n", std::nullopt},
      {"marker before the block",
       "<!-- qvl:source=direct qvl:routed_at=x -->\n---\nmachine: m\n"
       "project: p\n---\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The comparison is between optionals, so a rejected text must give nullopt exactly, not an
    // empty Stamp.
    EXPECT_EQ(parse_yaml_frontmatter_text(c.text), c.stamp) << c.name;
  }
}

TEST(ParseYamlFrontmatter, ReadsBackWhatTheStampWrites) {
  // Values with a colon, a leading blank, a slash, a hash, quotes and a backslash must all survive
  // a round trip through the writer and the parser.
  const Stamp stamp{"host: 1", " p", "feature/#1", "0123abc", "say \"hi\" \\ now"};
  EXPECT_EQ(parse_yaml_frontmatter_text(store::yaml_frontmatter(stamp) + "body\n"), stamp);
}

TEST(ParseYamlFrontmatter, MissingFileIsNothing) {
  // A missing file gives nothing rather than an error.
  EXPECT_EQ(parse_yaml_frontmatter("/nonexistent/yav/live_context.md"), std::nullopt);
}

TEST(StripFrontmatter, RemovesOnlyARecognisedBlock) {
  // Stripping needs an opening fence, a closing fence, at least one line between them and no more
  // than ten. For that reason "---\n---\nx" and the eleven-line block are returned unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"---\nm: a\nb: c\n---\nbody\n", "body\n"},  // keys are not checked here
      {"# heading\nbody", "# heading\nbody"},
      {"---\nm: a\nno fence", "---\nm: a\nno fence"},
      {"---\n\n---\nx", "x"},
      {"---\n---\nx", "---\n---\nx"},
      {"---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n---\nx",
       "---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n---\nx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_frontmatter(in), out) << in;
}

TEST(StripPulseLog, CutsFromTheFirstHeadingToTheEnd) {
  // Only a line that starts with "## Pulse Log (" counts as a heading: one in the middle of a
  // line, or one with no parenthesised generation, is kept. A blank line just before the heading
  // is removed with it. When the heading is the first line, a single newline is left, and any
  // later sections go as well.
  const std::pair<std::string, std::string> cases[] = {
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n## Pulse Log (gen 5)\n"
       "log content\n",
       "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n"},
      {"## Pulse Log (gen 5)\nlog content\n## Pending Commune (written x)\nhello\n", "\n"},
      {"text ## Pulse Log (gen1)\nmore\n", "text ## Pulse Log (gen1)\nmore\n"},
      {"## Pulse Log\nno gen\n", "## Pulse Log\nno gen\n"},
      {"a\n## Pulse Log (gen2)", "a\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_pulse_log(in), out) << in;
}

}  // namespace
}  // namespace yav::live
