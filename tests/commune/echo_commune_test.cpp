/*
 * Tests the echo commune: composing the event line, dispatching briefs, reading the summariser's
 * reply and building its command. It also tests whole runs of run_echo_commune against a fake
 * claude script. A run finds the Self's transcript and writes the lines newer than the cursor file
 * to an echo-input excerpt in the history store. It sends a prompt holding them to the summariser,
 * splits the reply into briefs, delivers them to the Psyche perch and moves the cursor. The
 * fixture's environment variables steer the fake tool's reply, exit code, delay and noise.
 */
#include "commune/echo_commune.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/perch_record.h"
#include "home/layout.h"
#include "live/support/live_fixture.h"
#include "platform/path_lock.h"
#include "transport/spool.h"

namespace yav::commune {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::ScopedEnv;
using store::testing::write_file;

store::Stamp full_stamp() { return {"m", "p", "main", "abc", "s"}; }

TEST(EchoCommuneEvent, ExactLineAndEscapes) {
  // Attributes come in a fixed order: type, from, timestamp, the stamp fields, then note.
  EXPECT_EQ(compose_echo_commune_event("foo-psyche", "2026-05-14T12:00:00+00:00", full_stamp(),
                                       "Brief", "hello"),
            R"(<EVENT type="echo_commune" from="foo-psyche" timestamp="2026-05-14T12:00:00+00:00" )"
            R"(machine="m" project="p" branch="main" head_sha="abc" head_subject="s" )"
            R"(note="Brief">hello</EVENT>)");

  // Empty branch, head_sha and head_subject are left out, while an empty project is still written.
  // Quotes, ampersands and angle brackets are escaped in both note and body. A line feed becomes
  // <br> and a carriage return becomes &#13;, so a body cannot close the element early.
  const std::string bare =
      compose_echo_commune_event("f", "t", store::Stamp{"m", "", {}, {}, {}}, "a\"b",
                                 "a&b<c>d\"e\nf</EVENT>\r");
  EXPECT_EQ(bare, R"(<EVENT type="echo_commune" from="f" timestamp="t" machine="m" project="" )"
                  "note=\"a&quot;b\">a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;&#13;</EVENT>");
  EXPECT_EQ(bare.find("branch="), std::string::npos);
  // The note is 33 bytes: nineteen before the em dash, three for the dash and eleven after it.
  EXPECT_EQ(kEchoCommuneNote.size(), 33u);
}

struct Delivery {
  std::string role, target, from, body;
};

// Records each callback in call order as a role plus target, sender and body, so the tests can
// check order and pairing.
std::vector<Delivery> dispatch(const std::vector<std::string>& briefs, bool forward) {
  std::vector<Delivery> seen;
  dispatch_commune_markers(
      "agent", "agent-psyche", briefs, "T", full_stamp(), forward,
      [&](std::string_view t, std::string_view b) {
        seen.push_back({"psyche", std::string(t), "", std::string(b)});
      },
      [&](std::string_view t, std::string_view f, std::string_view b) {
        seen.push_back({"self", std::string(t), std::string(f), std::string(b)});
      });
  return seen;
}

TEST(EchoCommuneDispatch, OrderTargetsAndEmptyBriefs) {
  // Without forwarding, a brief goes only to the Psyche, wrapped as an event from the Psyche's own
  // name.
  auto one = dispatch({"hello"}, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].target, "agent-psyche");
  EXPECT_EQ(one[0].body.rfind(R"(<EVENT type="echo_commune" from="agent-psyche")", 0), 0u);
  EXPECT_NE(one[0].body.find(" note=\"Echo commune brief \u2014 auto-fired\""), std::string::npos);
  EXPECT_TRUE(one[0].body.ends_with(">hello</EVENT>"));

  // With forwarding, each brief goes to the Psyche and then, with the same body, to the Self, sent
  // as from the Psyche. Only the empty brief is dropped and a lone space still delivers, so four
  // briefs make three pairs.
  auto forwarded = dispatch({"first", "", " ", "second"}, true);
  std::vector<std::string> order;
  for (const auto& d : forwarded) order.push_back(d.role + ":" + d.target + ":" + d.from);
  EXPECT_EQ(order, (std::vector<std::string>{"psyche:agent-psyche:", "self:agent:agent-psyche",
                                             "psyche:agent-psyche:", "self:agent:agent-psyche",
                                             "psyche:agent-psyche:", "self:agent:agent-psyche"}));
  EXPECT_EQ(forwarded[0].body, forwarded[1].body);
  EXPECT_TRUE(dispatch({""}, true).empty());
}

TEST(EchoCommuneReply, ResultSplitIntoBriefs) {
  // A brief text comes only from JSON with a string result and no true is_error. An error flag,
  // plain text or a numeric result gives none.
  EXPECT_EQ(summariser_reply(R"({"type":"result","is_error":false,"result":"hi"})"), "hi");
  EXPECT_EQ(summariser_reply(R"({"is_error":true,"result":"API Error: 400"})"), std::nullopt);
  EXPECT_EQ(summariser_reply("plain text"), std::nullopt);
  EXPECT_EQ(summariser_reply(R"({"result":3})"), std::nullopt);

  // A single brief keeps its inner line feed and loses the trailing one. Separators may carry
  // surrounding blanks, pieces are trimmed, and a separator at the end leaves an empty last brief.
  EXPECT_EQ(split_briefs("one brief\nwith two lines\n"),
            (std::vector<std::string>{"one brief\nwith two lines"}));
  EXPECT_EQ(split_briefs("A\n===BRIEF===\n  B  \n ===BRIEF=== \n"),
            (std::vector<std::string>{"A", "B", ""}));
}

TEST(EchoCommuneCommand, SummariserArgumentsCwdAndEnvironment) {
  // The summariser runs in the first path with the other folders added, and its tools are limited
  // to reading, searching and three git inspections.
  const platform::ChildSpec spec = build_haiku_cmd("/h/tracked", "/h/tracked", "/c/projects/x");
  EXPECT_EQ(spec.argv, (std::vector<std::string>{
                           "claude", "-p", "--model", "haiku", "--effort", "low",
                           "--output-format", "json", "--disable-slash-commands",
                           "--allowed-tools",
                           "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                           "--add-dir", "/h/tracked", "--add-dir", "/c/projects/x"}));
  EXPECT_EQ(spec.cwd, fs::path("/h/tracked"));
}

// A Self "alpha" with a ready Psyche perch, a transcript, and a `claude` that logs its call.
class EchoCommuneRun : public live::testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    // Transcripts are sought under this config folder. The caller's session id is set so the run
    // can be seen withholding it from the child.
    config_ = std::make_unique<ScopedEnv>("CLAUDE_CONFIG_DIR", (root() / "claude").string());
    session_ = std::make_unique<ScopedEnv>("YAV_SESSION_ID", "the-callers-session");
    log_ = std::make_unique<ScopedEnv>("FAKE_LOG", (root() / "claude.log").string());
    // The fake claude logs its arguments, working directory, two environment variables and the
    // excerpt files beside it. It saves its standard input as the prompt and answers with
    // FAKE_REPLY or a one-brief result. FAKE_NOISE, FAKE_SLEEP and FAKE_EXIT add standard-error
    // output, a delay and a failing exit code.
    fake_tool("claude",
              "{ printf 'ARGS'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo;\n"
              "  echo \"CWD $(pwd)\"; echo \"SID ${YAV_SESSION_ID-unset}\";\n"
              "  echo \"EC ${YAV_ECHO_COMMUNE-unset}\"; ls echo-input-*.jsonl; } >> \"$FAKE_LOG\"\n"
              "cat > \"$FAKE_LOG.stdin\"\n"
              "[ -n \"$FAKE_NOISE\" ] && head -c 2000000 /dev/zero >&2\n"
              "[ -n \"$FAKE_SLEEP\" ] && sleep \"$FAKE_SLEEP\"\n"
              "if [ -n \"$FAKE_REPLY\" ]; then printf '%s' \"$FAKE_REPLY\";\n"
              "else printf '%s' '{\"type\":\"result\",\"result\":\"BRIEF ONE\"}'; fi\n"
              "exit ${FAKE_EXIT:-0}\n");
    project_ = root() / "work" / "proj";
    fs::create_directories(project_);
    // The Self's record names project_ as its directory and kSession as its session.
    auto info = base::InfoJson::make("alpha", "live", 1, kSession, base::PerchState::Live,
                                     std::nullopt, project_.string());
    write_file(home() / "yavery" / "alpha" / "info.json", base::write_info_json(info));
    write_file(psyche_perch() / "ready", "");
  }

  static constexpr const char* kSession = "0b7c6a52-1111-2222-3333-444455556666";

  fs::path psyche_perch() const { return home() / "yavery" / "alpha" / "nested" / "alpha-psyche"; }
  fs::path transcript() const {
    // The transcript lies in a folder not derived from project_, so runs reach it through the
    // session-id search.
    return root() / "claude" / "projects" / "-tmp-elsewhere" / (std::string(kSession) + ".jsonl");
  }
  fs::path cursor_file() const { return home() / "yavery" / "alpha" / ".last-commune-epoch"; }
  static std::string user(const std::string& ts, const std::string& text) {
    return R"({"type":"user","timestamp":")" + ts + R"(","message":{"content":")" + text +
           "\"}}\n";
  }
  int run(bool forward = false) {
    return run_echo_commune({true, forward, kSession, "alpha", "alpha-psyche"});
  }
  std::vector<std::string> psyche_bodies() {
    std::vector<std::string> bodies;
    if (auto rows = transport::peek_all(psyche_perch())) {
      for (const auto& row : *rows) bodies.push_back(row.body);
    }
    return bodies;
  }
  bool no_excerpt_files() const {
    for (const auto& e : fs::directory_iterator(tracked())) {
      if (e.path().filename().string().starts_with("echo-input-")) return false;
    }
    return true;
  }

  fs::path project_;
  std::unique_ptr<ScopedEnv> config_, session_, log_;
};

TEST_F(EchoCommuneRun, SummarisesAfterTheCursorDeliversAndMovesTheCursorToTheNewestLine) {
  // The cursor equals the first line's second, so only lines A and B are newer.
  write_file(transcript(), user("2024-04-20T08:00:01Z", "old line") +
                               user("2024-04-20T08:00:05Z", "NEW LINE A") +
                               user("2024-04-20T08:00:09.5Z", "NEW LINE B"));
  write_file(cursor_file(), "1713600001");

  // The child runs in the history store with the transcript's folder added, without the caller's
  // session id, and with YAV_ECHO_COMMUNE set to 1.
  ASSERT_EQ(run(), 0);
  const std::string log = read_text(root() / "claude.log");
  EXPECT_NE(log.find("ARGS [-p] [--model] [haiku] [--effort] [low] [--output-format] [json] "
                     "[--disable-slash-commands] [--allowed-tools] [Read Grep Glob Bash(git "
                     "log:*) Bash(git diff:*) Bash(git status)] [--add-dir] [" +
                     tracked().string() + "] [--add-dir] [" + transcript().parent_path().string() +
                     "]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("CWD " + tracked().string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("SID unset\n"), std::string::npos);
  EXPECT_NE(log.find("EC 1\n"), std::string::npos);
  EXPECT_NE(log.find("echo-input-"), std::string::npos);  // the excerpt lay beside it

  const std::string prompt = read_text(root() / "claude.log.stdin");
  EXPECT_NE(prompt.find("NEW LINE A"), std::string::npos);
  EXPECT_NE(prompt.find("NEW LINE B"), std::string::npos);
  EXPECT_EQ(prompt.find("old line"), std::string::npos);
  EXPECT_NE(prompt.find("CURRENT_LIVE_CONTEXT:"), std::string::npos);

  auto bodies = psyche_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0].ends_with(">BRIEF ONE</EVENT>"));
  // The newest line's fractional second is cut to its whole second, eight seconds past the old
  // cursor, and the excerpt is removed afterwards.
  EXPECT_EQ(read_text(cursor_file()), "1713600009");
  EXPECT_TRUE(no_excerpt_files());

  // Nothing new: no summariser run, no brief, the cursor stays.
  fs::remove(root() / "claude.log");
  // A second run finds nothing after the cursor and never starts the summariser.
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(fs::exists(root() / "claude.log"));
  EXPECT_EQ(psyche_bodies().size(), 1u);

  // A later line is summarised once.
  std::string more = read_text(transcript()) + user("2024-04-20T08:01:00Z", "LATER");
  write_file(transcript(), more);
  // Only LATER is sent, and the cursor moves 51 seconds on.
  ASSERT_EQ(run(true), 0);
  const std::string second = read_text(root() / "claude.log.stdin");
  EXPECT_NE(second.find("LATER"), std::string::npos);
  EXPECT_EQ(second.find("NEW LINE"), std::string::npos);
  EXPECT_EQ(read_text(cursor_file()), "1713600060");
}

TEST_F(EchoCommuneRun, AFailedOrStoppedSummariserLeavesTheCursorAndNoExcerpt) {
  write_file(transcript(), user("2024-04-20T08:00:05Z", "LINE"));
  write_file(cursor_file(), "100");
  {
    // A failing exit, an error reply and a timeout each make the run return 1 and change nothing.
    ScopedEnv fail("FAKE_EXIT", "1");
    EXPECT_EQ(run(), 1);
  }
  {
    ScopedEnv error("FAKE_REPLY", R"({"is_error":true,"result":"API Error"})");
    EXPECT_EQ(run(), 1);
  }
  {
    ScopedEnv sleep("FAKE_SLEEP", "60");
    // The one-second limit ends the sixty-second sleep.
    ScopedEnv limit("YAV_ECHO_COMMUNE_TIMEOUT_SECS", "1");
    EXPECT_EQ(run(), 1);
  }
  EXPECT_EQ(read_text(cursor_file()), "100");
  EXPECT_TRUE(psyche_bodies().empty());
  EXPECT_TRUE(no_excerpt_files());

  // Much output on standard error does not stall the run.
  ScopedEnv noise("FAKE_NOISE", "1");
  // Two megabytes on the child's standard error do not stall it: the run succeeds and delivers one
  // brief.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(psyche_bodies().size(), 1u);
}

// A run killed before its end leaves its excerpt: the next run removes it, never the file
// of a run still going nor one just created.
TEST_F(EchoCommuneRun, TheNextRunRemovesTheExcerptOfAKilledRun) {
  // An old unlocked excerpt is removed. An old one whose lock is held, and a fresh one, are kept.
  const fs::path left = home::echo_input_path(1000);
  write_file(left, "{}\n");
  auto held = platform::create_locked_file(home::echo_input_path(1001));
  ASSERT_TRUE(held);
  const fs::path young = home::echo_input_path(1002);
  write_file(young, "{}\n");
  // Back-dating by an hour makes the first two files count as old, while the third keeps its fresh
  // time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(left, old);
  fs::last_write_time(home::echo_input_path(1001), old);

  write_file(transcript(), user("2024-04-20T08:00:05Z", "LINE"));
  ASSERT_EQ(run(), 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(home::echo_input_path(1001)));
  EXPECT_TRUE(fs::exists(young));
}

TEST_F(EchoCommuneRun, MissingTranscriptLeavesTheCursor) {
  write_file(cursor_file(), "100");
  // Without a transcript the run fails before any summariser call, and the cursor stays.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(read_text(cursor_file()), "100");
  EXPECT_FALSE(fs::exists(root() / "claude.log"));
}

// The session id names the transcript file: one that is no session id finds none, whatever
// file lies there.
TEST_F(EchoCommuneRun, ASessionIdThatIsNoneRunsNothing) {
  write_file(root() / "claude" / "projects" / "-tmp-elsewhere" / "-x.jsonl",
             user("2024-04-20T08:00:05Z", "LINE"));
  // -x is refused as a session id, so the file named by it is never read.
  EXPECT_EQ(run_echo_commune({true, false, "-x", "alpha", "alpha-psyche"}), 1);
  EXPECT_FALSE(fs::exists(root() / "claude.log"));
  EXPECT_TRUE(psyche_bodies().empty());
}

TEST_F(EchoCommuneRun, FindsTheTranscriptByTheSelfsFolderOrBySessionId) {
  // Mirrors the folder naming: each non-alphanumeric character of the directory becomes a dash.
  std::string encoded = project_.string();
  for (char& c : encoded) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const fs::path direct = root() / "claude" / "projects" / encoded / (std::string(kSession) + ".jsonl");
  write_file(transcript(), "");
  // The session-id search finds the transcript in another folder. Once the encoded folder holds
  // one, that direct path wins. A path-like or unknown id finds nothing.
  EXPECT_EQ(find_transcript(kSession, project_), transcript());
  write_file(direct, "");
  EXPECT_EQ(find_transcript(kSession, project_), direct);
  EXPECT_EQ(find_transcript("../x", project_), std::nullopt);
  EXPECT_EQ(find_transcript("unknown", project_), std::nullopt);
}

TEST_F(EchoCommuneRun, TwoRunsAtOnceSummariseEachLineOnce) {
  write_file(transcript(), user("2024-04-20T08:00:05Z", "ONLY LINE"));
  // The two runs overlap for at least the one-second sleep, yet there is only one summariser call
  // and one delivery, and no excerpt is left.
  ScopedEnv slow("FAKE_SLEEP", "1");
  int a = -1, b = -1;
  std::thread first([&] { a = run(); });
  std::thread second([&] { b = run(true); });
  first.join();
  second.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  const std::string log = read_text(root() / "claude.log");
  std::size_t calls = 0;
  for (std::size_t at = log.find("ARGS"); at != std::string::npos; at = log.find("ARGS", at + 1)) {
    ++calls;
  }
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(psyche_bodies().size(), 1u);
  EXPECT_TRUE(no_excerpt_files());
}

}  // namespace
}  // namespace yav::commune
