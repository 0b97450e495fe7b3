/*
 * Checks how one text is split into a <live-context> slice, written to alpha's live_context.md,
 * and a <project-context> slice, written to alpha's file in the project folder, each committed on
 * its own branch. SetUp records repo "app" in alpha's perch and then moves elsewhere, so the
 * project can only come from that record. The precedence form adds a source-and-time header and
 * holds back an llm write that follows a direct one too closely, while the plain forms write
 * slices exactly as they are.
 */
#include "commune/two_slice_routing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commune/support/perch_record.h"
#include "live/support/live_fixture.h"
#include "platform/clock.h"

namespace yav::commune {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::write_file;

constexpr std::int64_t kRouteStart = 1779474600;  // 2026-05-22T18:30:00Z
// Its first non-blank line, "note line", becomes the short subject after the dash in both commit
// subjects.
const std::string kBoth =
    "note line\n<live-context>LIVE ONE</live-context>\n<project-context>PROJECT ONE"
    "</project-context>\n";

class TwoSliceRouting : public live::testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    repo_ = make_repo("app");
    testing::write_self_perch(home(), "alpha", repo_);
    // Being outside the repo makes the agent commit record "Project: elsewhere".
    enter(root() / "elsewhere");
  }
  fs::path live_file() const { return agent_dir("alpha") / "live_context.md"; }
  fs::path project_file() const { return project_dir("app") / "alpha.md"; }

  fs::path repo_;
};

TEST_F(TwoSliceRouting, DirectThenLlmInsideAndOutsideTheWindow) {
  // Routing reads this clock for both the routed_at stamp and the precedence window.
  platform::FakeWallClock clock(std::chrono::system_clock::from_time_t(kRouteStart));
  const RouteOutcome both{SliceWriteState::written(), SliceWriteState::written()};
  ASSERT_EQ(route_two_slice_with_precedence("alpha", kBoth, "commune-inbound",
                                            short_subject(kBoth, "commune-inbound"), "direct"),
            both);
  const std::string direct = "<!-- qvl:source=direct qvl:routed_at=2026-05-22T18:30:00Z -->\n";
  EXPECT_EQ(read_text(live_file()), direct + "LIVE ONE");
  EXPECT_EQ(read_text(project_file()), direct + "PROJECT ONE");
  EXPECT_TRUE(fs::exists(project_dir("app") / ".git"));

  const std::string llm_body =
      "<live-context>LIVE TWO</live-context><project-context>PROJECT TWO</project-context>";
  // Thirty seconds after a direct write, the llm write is held back for both slices and makes no
  // commit.
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(
      route_two_slice_with_precedence("alpha", llm_body, "llm-post-write", "llm", "llm"),
      (RouteOutcome{SliceWriteState::skipped_no_slice(), SliceWriteState::skipped_no_slice()}));
  EXPECT_EQ(read_text(live_file()), direct + "LIVE ONE");

  // By sixty seconds the window has passed, so the same llm body is written.
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(route_two_slice_with_precedence("alpha", llm_body, "llm-post-write", "llm", "llm"),
            both);
  EXPECT_EQ(read_text(live_file()),
            "<!-- qvl:source=llm qvl:routed_at=2026-05-22T18:31:00Z -->\nLIVE TWO");

  // Newest first; each subject reads "<trigger>: <id> <slice> — <short subject>".
  EXPECT_EQ(subjects(agent_dir("alpha"), "a-alpha"),
            (std::vector<std::string>{"llm-post-write: alpha live_context \u2014 llm",
                                      "commune-inbound: alpha live_context \u2014 note line",
                                      "init: tracked seed"}));
  EXPECT_EQ(subjects(project_dir("app"), "p-app"),
            (std::vector<std::string>{"llm-post-write: alpha project_context \u2014 llm",
                                      "commune-inbound: alpha project_context \u2014 note line",
                                      "init: tracked seed"}));
  const std::string agent_message =
      git(agent_dir("alpha"), {"log", "-1", "--format=%B", "a-alpha"});
  EXPECT_NE(agent_message.find("Machine: host1"), std::string::npos) << agent_message;
  EXPECT_NE(agent_message.find("Project: elsewhere"), std::string::npos) << agent_message;
  const std::string project_message =
      git(project_dir("app"), {"log", "-1", "--format=%B", "p-app"});
  EXPECT_NE(project_message.find("Machine: host1"), std::string::npos) << project_message;
  // The project commit leaves out the Project line that the agent commit carries.
  EXPECT_EQ(project_message.find("Project: "), std::string::npos) << project_message;
}

TEST_F(TwoSliceRouting, SliceRules) {
  // Only a live slice, then only a project slice: the other file stays as it was.
  auto live_only = route_two_slice_with_precedence("alpha", "<live-context>L</live-context>", "t",
                                                   "s", "direct");
  EXPECT_EQ(live_only.project, SliceWriteState::skipped_no_slice());
  EXPECT_FALSE(fs::exists(project_file()));
  const std::string stored = read_text(live_file());
  auto project_only = route_two_slice_with_precedence(
      "alpha", "<project-context>P</project-context>", "t", "s", "direct");
  EXPECT_EQ(project_only.live, SliceWriteState::skipped_no_slice());
  EXPECT_EQ(project_only.project, SliceWriteState::written());
  EXPECT_EQ(read_text(live_file()), stored);

  // No tags: all of it is the live slice, trimmed; an empty slice is written as empty.
  route_two_slice_with_precedence("alpha", "  plain prose without any tags  ", "t", "s", "user");
  // The substr skips the header line, leaving only the trimmed text.
  EXPECT_EQ(read_text(live_file()).substr(read_text(live_file()).find('\n') + 1),
            "plain prose without any tags");
  // An empty tag still counts as present, so the outcome is written rather than skipped_no_slice.
  EXPECT_EQ(
      route_two_slice_with_precedence("alpha", "<live-context></live-context>", "t", "s", "direct")
          .live,
      SliceWriteState::written());
  EXPECT_TRUE(read_text(live_file()).ends_with(" -->\n"));

  // A Self without a perch record has no project; an id outside the rule touches nothing.
  EXPECT_EQ(route_two_slice_with_precedence("beta", kBoth, "t", "s", "direct"),
            (RouteOutcome{SliceWriteState::written(), SliceWriteState::skipped_no_project_name()}));
  // The id is checked where the agent worktree is made, so "../x" fails there as an IoError.
  auto bad = route_two_slice_with_precedence("../x", kBoth, "t", "s", "direct");
  EXPECT_EQ(bad.live.kind, SliceWriteState::Kind::IoError);
  EXPECT_TRUE(bad.live.error.starts_with("ensure_agent_worktree: invalid id: ../x"))
      << bad.live.error;
  EXPECT_EQ(bad.project, SliceWriteState::skipped_no_project_name());
  EXPECT_FALSE(fs::exists(tracked() / "x"));
}

TEST_F(TwoSliceRouting, PlainFormsWriteVerbatim) {
  // The outcome form adds no header.
  EXPECT_EQ(route_two_slice_outcome("alpha", kBoth, "t", "s"),
            (RouteOutcome{SliceWriteState::written(), SliceWriteState::written()}));
  EXPECT_EQ(read_text(live_file()), "LIVE ONE");
  EXPECT_EQ(route_two_slice("", kBoth, "t", "s"),
            tl::unexpected(std::string("route_two_slice: empty self_id")));
  // Even from inside the repo, the project slice lands in app's folder.
  enter(repo_);
  ::testing::internal::CaptureStderr();
  // A missing live slice only warns on stderr: the call still succeeds and writes the project
  // slice.
  EXPECT_TRUE(route_two_slice("alpha", "<project-context>P2</project-context>", "t", "s"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "psyche output missing <live-context> slice for alpha"),
            std::string::npos);
  EXPECT_EQ(read_text(live_file()), "LIVE ONE");
  EXPECT_EQ(read_text(project_file()), "P2");
}

TEST(ShortSubject, FirstNonBlankLineCutTo80Characters) {
  EXPECT_EQ(short_subject("\n  \r\n  first line  \nsecond", "fb"), "first line");
  EXPECT_EQ(short_subject(" \n\t\n", "fb"), "fb");
  // The cut counts characters, not bytes: 79 x's and two two-byte é's make 81 characters, so one
  // whole é is dropped.
  EXPECT_EQ(short_subject(std::string(79, 'x') + "\u00e9\u00e9", "fb"),
            std::string(79, 'x') + "\u00e9");
}

}  // namespace
}  // namespace yav::commune
