/*
 * Tests the file_drop arm, the commune payload and the check on an announced drop path.
 * handle_file_drop_arm returns Miss for any message that is not a file_drop envelope. When the
 * envelope fails to parse it logs and returns Miss so the message falls through to ordinary
 * dispatch; otherwise it logs and hands kind and path to the dispatcher, returning the
 * dispatcher's outcome. trusted_drop_path accepts only the self's own drop file in its working
 * directory, and the tests check that it refuses relative, traversing and symlinked paths.
 */
#include "wrapper/file_drop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "base/support/scratch.h"
#include "home/layout.h"
#include "platform/utf8_path.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;

class Recorder : public FileDropDispatcher {
 public:
  // Records each dispatched kind and path, and returns whatever outcome the test has set in
  // answer.
  FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override {
    calls.emplace_back(std::string(kind) + " " + std::string(path));
    return answer;
  }
  void log_line(std::string_view message) override { lines.emplace_back(message); }
  FileDropOutcome answer = FileDropOutcome::Continue;
  std::vector<std::string> calls;
  std::vector<std::string> lines;
};

TEST(FileDropArm, DispatchesOnlyValidEvents) {
  Recorder r;
  EXPECT_EQ(handle_file_drop_arm(r, R"(<EVENT type="msg" from="a">hi</EVENT>)"),
            FileDropOutcome::Miss);
  // A message that is not a file_drop envelope is not even logged.
  EXPECT_TRUE(r.lines.empty());

  const std::string bad = R"(<EVENT type="file_drop" kind="commune" path="/etc/passwd" from="alpha"></EVENT>)";
  EXPECT_EQ(handle_file_drop_arm(r, bad), FileDropOutcome::Miss);
  // A parse failure writes two log lines; the second gives only the message length, never its
  // text.
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "[FILE-DROP] payload parse failed (body_len=" + std::to_string(bad.size()) +
                            "); falling through to MSG dispatch");
  EXPECT_TRUE(r.calls.empty());

  // The arm passes the dispatcher's outcome straight back, so BreakLoop is returned unchanged.
  r.answer = FileDropOutcome::BreakLoop;
  EXPECT_EQ(handle_file_drop_arm(
                r, R"(<EVENT type="file_drop" kind="signoff" path="/w/.claude/alpha-signoff.md" from="alpha"></EVENT>)"),
            FileDropOutcome::BreakLoop);
  EXPECT_EQ(r.calls, std::vector<std::string>{"signoff /w/.claude/alpha-signoff.md"});
  EXPECT_EQ(r.lines.back(), "[FILE-DROP] dispatching: kind=signoff path=/w/.claude/alpha-signoff.md");
}

TEST(CommunePayload, EscapesTheBodyOnce) {
  // Empty optional fields are left out. Newlines in the body become <br>, and &, <, > and " are
  // escaped once.
  EXPECT_EQ(compose_commune_payload("2026-05-15T12:00:00-07:00", {"m", "p", {}, {}, {}},
                                    "hello\nworld"),
            R"(<EVENT type="commune" timestamp="2026-05-15T12:00:00-07:00" machine="m" project="p">hello<br>world</EVENT>)");
  EXPECT_EQ(compose_commune_payload("ts", {"m", "p", "main", "abc", "s"}, "if (x < 3 && y > \"q\")"),
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc" head_subject="s">if (x &lt; 3 &amp;&amp; y &gt; &quot;q&quot;)</EVENT>)");
  // An empty body still produces a closed element.
  EXPECT_EQ(compose_commune_payload("ts", {"m", "p", {}, {}, {}}, ""),
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p"></EVENT>)");
}

TEST(TrustedDropPath, OnlyTheSelfsOwnFile) {
  yav::testing::ScratchDir dir;
  const fs::path proj = dir.path() / "proj";
  fs::create_directories(proj / ".claude");
  // cwd is the native UTF-8 path, while the announced path always uses forward slashes.
  const std::string cwd = platform::utf8_of(proj);
  // The announcement names the file with forward slashes, on Windows too.
  const std::string announced = home::to_forward_slash(proj);
  const std::string own = announced + "/.claude/alpha-commune.md";
  struct Case {
    std::string cwd, kind, path;
    bool ok;
  };
  // Only the exact own file passes, and a trailing slash on cwd is tolerated. Refused are another
  // self's file, a kind that does not match the file name, dot-dot segments in either argument, a
  // path outside cwd, an empty or relative cwd, and an unknown kind.
  const Case cases[] = {
      {cwd, "commune", own, true},
      {cwd + "/", "commune", own, true},
      {cwd, "signoff", announced + "/.claude/alpha-signoff.md", true},
      {cwd, "commune", announced + "/.claude/beta-commune.md", false},
      {cwd, "signoff", own, false},
      {cwd, "commune", announced + "/sub/../.claude/alpha-commune.md", false},
      {cwd, "commune", "/etc/.claude/alpha-commune.md", false},
      {"", "commune", own, false},
      {"relative/proj", "commune", "relative/proj/.claude/alpha-commune.md", false},
      {cwd + "/../proj", "commune", announced + "/../proj/.claude/alpha-commune.md", false},
      {cwd, "rogue", announced + "/.claude/alpha-rogue.md", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted_drop_path("alpha", c.cwd, c.kind, c.path).has_value(), c.ok)
        << c.cwd << " " << c.path;
  }
}

TEST(TrustedDropPath, ALinkInPlaceOfTheFileOrOfTheClaudeFolderIsRefused) {
  yav::testing::ScratchDir dir;
  const fs::path proj = dir.path() / "proj";
  fs::create_directories(proj / ".claude");
  std::ofstream(dir.path() / "elsewhere") << "not the drop";
  // The drop file itself is a symlink to a file outside the project.
  fs::create_symlink(dir.path() / "elsewhere", proj / ".claude" / "alpha-commune.md");
  EXPECT_FALSE(trusted_drop_path("alpha", platform::utf8_of(proj), "commune",
                                 home::to_forward_slash(proj) + "/.claude/alpha-commune.md"));
  const fs::path other = dir.path() / "other";
  fs::create_directories(other / "real");
  // Here the dot-folder is a symlink to another directory, so the announced file would resolve
  // outside it.
  fs::create_symlink(other / "real", other / ".claude");
  EXPECT_FALSE(trusted_drop_path("alpha", platform::utf8_of(other), "commune",
                                 home::to_forward_slash(other) + "/.claude/alpha-commune.md"));
}

}  // namespace
}  // namespace yav::wrapper
