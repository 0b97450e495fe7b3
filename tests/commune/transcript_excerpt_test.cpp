/*
 * Tests keep_line and extract_excerpt. keep_line decides whether one transcript line is
 * conversational and later than a cursor second. extract_excerpt copies the kept lines of a
 * transcript into a destination file under a byte cap. It returns the counts of kept and
 * unreadable lines, the bytes written and the newest kept second. ExcerptSource::from turns that
 * result into an Ok, Missing or IoErr kind.
 */
#include "commune/transcript_excerpt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/support/store_fixture.h"

namespace yav::commune {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::write_file;

constexpr std::int64_t kCursor = 1713600000;  // 2024-04-20T08:00:00Z

// Builds a transcript line from a type, a timestamp and raw JSON content.
std::string line(const std::string& type, const std::string& timestamp,
                 const std::string& content) {
  return R"({"type":")" + type + R"(","timestamp":")" + timestamp +
         R"(","message":{"content":)" + content + "}}";
}

struct KeepCase {
  const char* name;
  std::string line;
  bool kept;
};

TEST(KeepLine, KindsTimestampsAndMalformedLines) {
  const std::string t = "2024-04-20T08:00:10Z";
  // User lines keep string, object or array content unless an item is a tool_result; assistant
  // lines need an array with a text or thinking item. The whole line must be one JSON object,
  // surrounding blanks aside, with a case-sensitive type and an RFC 3339 timestamp string. Times
  // count by whole second after their offset is applied and must pass the cursor: 0.9 s into the
  // cursor second is dropped, one second past is kept, and 10:00:01+02:00 is one second past.
  const KeepCase cases[] = {
      {"user string", line("user", t, R"("hello world")"), true},
      {"user empty string", line("user", t, R"("")"), true},
      {"user object", line("user", t, R"({"a":1})"), true},
      {"user empty array", line("user", t, "[]"), true},
      {"user text items", line("user", t, R"([{"type":"text","text":"hi"}])"), true},
      {"user tool_result", line("user", t, R"([{"type":"tool_result","content":"x"}])"), false},
      {"user text and tool_result",
       line("user", t, R"([{"type":"text","text":"a"},{"type":"tool_result"}])"), false},
      {"user null content", line("user", t, "null"), false},
      {"user number content", line("user", t, "3"), false},
      {"user without content", R"({"type":"user","timestamp":")" + t + R"(","message":{}})",
       false},
      {"assistant text", line("assistant", t, R"([{"type":"text","text":"hi"}])"), true},
      {"assistant thinking", line("assistant", t, R"([{"type":"thinking","thinking":"h"}])"),
       true},
      {"assistant tool_use only", line("assistant", t, R"([{"type":"tool_use","name":"Bash"}])"),
       false},
      {"assistant tool_use and text",
       line("assistant", t, R"([{"type":"tool_use"},{"type":"text","text":"x"}])"), true},
      {"assistant string", line("assistant", t, R"("plain")"), false},
      {"assistant empty array", line("assistant", t, "[]"), false},
      {"system", R"({"type":"system","timestamp":")" + t + R"(","message":{}})", false},
      {"type in other case", line("User", t, R"("x")"), false},
      {"no timestamp", R"({"type":"user","message":{"content":"hello"}})", false},
      {"timestamp not a string", R"({"type":"user","timestamp":5,"message":{"content":"h"}})",
       false},
      {"timestamp not RFC 3339", line("user", "yesterday", R"("h")"), false},
      {"not json", "not json", false},
      {"empty", "", false},
      {"trailing garbage", line("user", t, R"("h")") + " x", false},
      {"white space around", "  " + line("user", t, R"("h")") + "\t", true},
      {"array at top", "[1,2]", false},
      {"at the cursor second", line("user", "2024-04-20T08:00:00Z", R"("h")"), false},
      {"fraction in the cursor second", line("user", "2024-04-20T08:00:00.900Z", R"("h")"),
       false},
      {"one second after", line("user", "2024-04-20T08:00:01Z", R"("h")"), true},
      {"offset applied", line("user", "2024-04-20T10:00:01+02:00", R"("h")"), true},
      {"offset making it older", line("user", "2024-04-20T09:59:59+02:00", R"("h")"), false},
  };
  for (const KeepCase& c : cases) {
    EXPECT_EQ(keep_line(c.line, kCursor), c.kept) << c.name;
  }
}

class Excerpt : public store::testing::StoreTest {
 protected:
  fs::path source() const { return root() / "t.jsonl"; }
  fs::path dest() const { return root() / "out.jsonl"; }
  // Only seconds 1 to 9 work, since the digit follows a fixed 0.
  static std::string assistant(int second, const std::string& text) {
    return line("assistant", "2024-04-20T08:00:0" + std::to_string(second) + "+00:00",
                R"([{"type":"text","text":")" + text + R"("}])");
  }
};

TEST_F(Excerpt, KeepsConversationalLinesAndDropsTheOldestOverTheCap) {
  const std::string tool =
      line("assistant", "2024-04-20T08:00:04+00:00", R"([{"type":"tool_use","name":"x"}])");
  write_file(source(), assistant(1, "first") + "\n" + assistant(2, "middle") + "\n" +
                           assistant(3, "last") + "\n" + tool + "\n");

  // The tool_use line is dropped, so newest is the last kept line's second, cursor+3, and bytes
  // equals the destination's size.
  auto all = extract_excerpt(source(), dest(), kCursor, 65536);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->lines, 3u);
  EXPECT_EQ(all->unreadable, 0u);
  EXPECT_EQ(all->newest, kCursor + 3);
  std::string text = read_text(dest());
  EXPECT_EQ(all->bytes, text.size());
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("last"), std::string::npos);
  EXPECT_EQ(text.find("tool_use"), std::string::npos);
  EXPECT_EQ(ExcerptSource::from(all).kind(), ExcerptSource::Kind::Ok);

  // Each line is about 134 bytes: a cap of 150 keeps only the newest.
  auto capped = extract_excerpt(source(), dest(), kCursor, 150);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->lines, 1u);
  EXPECT_EQ(capped->bytes, assistant(3, "last").size() + 1);
  EXPECT_EQ(read_text(dest()), assistant(3, "last") + "\n");

  // A line longer than the cap goes too, and a cap of 0 leaves an empty excerpt.
  auto tiny = extract_excerpt(source(), dest(), kCursor, 10);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->lines, 0u);
  EXPECT_EQ(tiny->newest, std::nullopt);
  EXPECT_EQ(read_text(dest()), "");
}

TEST_F(Excerpt, CrlfBecomesLfAndBadUtf8IsCountedAndSkipped) {
  // The bad line is counted as unreadable and not kept. CR LF endings become LF, and a last line
  // without an end gains one.
  write_file(source(), assistant(1, "one") + "\r\n" + "{\"bad\":\"\xff\xfe\"}\r\n" +
                           assistant(2, "two") + "\r\n" + assistant(3, "no newline at end"));
  auto counts = extract_excerpt(source(), dest(), kCursor, 65536);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->unreadable, 1u);
  EXPECT_EQ(counts->lines, 3u);
  EXPECT_EQ(read_text(dest()), assistant(1, "one") + "\n" + assistant(2, "two") + "\n" +
                                   assistant(3, "no newline at end") + "\n");
}

// A line that could never fit the cap is passed over while it is read: the lines after it
// are still read, and an endless last line ends with the file, never held in memory.
TEST_F(Excerpt, ALineLongerThanTheCapIsPassedOverWhileItIsRead) {
  // A kept line of 64 MiB of text, then the same line without its end; written in pieces.
  const std::string shape = assistant(2, "@");
  // head and tail split the line around its text, and each huge line holds 1024 pieces of 64 KiB.
  const std::string head = shape.substr(0, shape.find('@')), tail = shape.substr(head.size() + 1);
  const std::string piece(std::size_t{1} << 16, 'x');
  {
    std::ofstream out(source(), std::ios::binary);
    out << assistant(1, "before") << "\n";
    for (int huge = 0; huge < 2; ++huge) {
      out << head;
      for (int i = 0; i < 1024; ++i) out << piece;
      if (huge == 0) out << tail << "\n" << assistant(3, "after") << "\n";
    }
  }
  // Both huge lines are passed over without being counted as unreadable.
  auto counts = extract_excerpt(source(), dest(), kCursor, 65536);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->lines, 2u);
  EXPECT_EQ(counts->unreadable, 0u);
  EXPECT_EQ(read_text(dest()), assistant(1, "before") + "\n" + assistant(3, "after") + "\n");

  // At the edge: a line that fits with its line feed is kept, also when it ended in CR LF;
  // one byte more and it goes.
  const std::string fits = assistant(3, "after");
  for (const char* end : {"\n", "\r\n"}) {
    write_file(source(), fits + end);
    // A CR LF ending counts as one byte here, since it becomes LF.
    auto edge = extract_excerpt(source(), dest(), kCursor, fits.size() + 1);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->lines, 1u) << end;
    edge = extract_excerpt(source(), dest(), kCursor, fits.size());
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->lines, 0u) << end;
  }
}

TEST_F(Excerpt, LinesOfTheUnfinishedSecondWaitForTheNextRun) {
  write_file(source(), assistant(1, "done") + "\n" + assistant(2, "still being written") + "\n");
  // The fifth argument holds back lines of that second. The line at cursor+2 waits, so newest
  // stays at cursor+1 and the next run can take that line.
  auto counts = extract_excerpt(source(), dest(), kCursor, 65536, kCursor + 2);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->lines, 1u);
  EXPECT_EQ(counts->newest, kCursor + 1);
}

TEST_F(Excerpt, MissingSourceLeavesNoDestinationOtherErrorsAreIoErrors) {
  // A missing source gives the Missing kind, tagged missing, and creates no destination.
  auto missing = extract_excerpt(root() / "nope.jsonl", dest(), kCursor, 100);
  EXPECT_FALSE(missing);
  EXPECT_EQ(ExcerptSource::from(missing).kind(), ExcerptSource::Kind::Missing);
  EXPECT_EQ(ExcerptSource::from(missing).tag(), "missing");
  EXPECT_FALSE(fs::exists(dest()));

  // A destination folder that does not exist is of the not-found kind too.
  write_file(source(), assistant(1, "x") + "\n");
  EXPECT_EQ(ExcerptSource::from(extract_excerpt(source(), root() / "no" / "d", kCursor, 100)).kind(),
            ExcerptSource::Kind::Missing);

  // A folder in place of the source is refused, not read.
  fs::create_directories(root() / "dir.jsonl");
  // A folder in place of the source maps to IoErr, with an error text naming the path.
  auto folder = extract_excerpt(root() / "dir.jsonl", dest(), kCursor, 100);
  ASSERT_FALSE(folder);
  const ExcerptSource io = ExcerptSource::from(folder);
  EXPECT_EQ(io.kind(), ExcerptSource::Kind::IoErr);
  EXPECT_NE(io.error().find("dir.jsonl"), std::string::npos);
}

}  // namespace
}  // namespace yav::commune
