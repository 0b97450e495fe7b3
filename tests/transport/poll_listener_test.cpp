// The listener's building blocks: the loop deadline, the drop-file scan and its filter, and
// the split of a delivered text.
#include "transport/poll_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "home/layout.h"
#include "platform/clock.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HomeTest;

std::chrono::milliseconds from_now(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t -
                                                               std::chrono::steady_clock::now());
}

TEST(ComputeLoopDeadline, NeverWaitsPastTheNextAlarm) {
  const std::int64_t now = platform::unix_now();
  struct Case {
    std::uint64_t timeout_ms;
    std::optional<std::int64_t> alarm;
    std::chrono::milliseconds expected;
    std::chrono::milliseconds tolerance;
  };
  const Case cases[] = {
      {500, now + 2, 500ms, 200ms},         // the time-out comes first
      {5000, now, 0ms, 500ms},              // an alarm at this second ends the wait at once
      {5000, now - 30, 0ms, 200ms},         // so does one already overdue
      {1000, std::nullopt, 1000ms, 200ms},  // no alarm: the time-out
      {0, std::nullopt, 0ms, 200ms},        // --timeout 0 only checks
      {60000, now + 2, 2000ms, 1100ms},     // a long time-out stops at the alarm's second
  };
  for (const auto& c : cases) {
    auto left = from_now(compute_loop_deadline(c.timeout_ms, c.alarm));
    EXPECT_LE(left, c.expected + 5ms) << c.timeout_ms;
    EXPECT_GE(left, c.expected - c.tolerance) << c.timeout_ms;
  }
}

// The line a live Self's listener ends with is the model's only reminder to listen again:
// one line, with the call exactly as the live start teaches it.
TEST(LiveListener, ItsEndNoticeIsOneLineWithTheExactMonitorCall) {
  const fs::path exe = "/cfg/plugins/cache/mevrok/qvl/1.11.22/yav";
  EXPECT_EQ(live_listener_command(exe, "alice"),
            "/cfg/plugins/cache/mevrok/qvl/1.11.22/yav poll alice listen --live");
  const std::string notice = live_rearm_notice(exe, "alice");
  EXPECT_EQ(notice.find('\n'), std::string::npos);
  EXPECT_NE(notice.find("Monitor tool with command \"" + live_listener_command(exe, "alice") +
                        "\", description \"qvl event\" and timeout_ms 600000"),
            std::string::npos)
      << notice;
  // Not a message: nothing in it reads as an EVENT line.
  EXPECT_EQ(notice.find("<EVENT"), std::string::npos);
}

class DropFiles : public HomeTest {
 protected:
  fs::path project() const { return root() / "proj"; }
  void touch(const std::string& name) { testing::spit(project() / ".claude" / name, "x"); }
};

TEST_F(DropFiles, ScanFindsCommuneBeforeSignoff) {
  fs::create_directories(project());
  EXPECT_TRUE(scan_drop_files(project(), "alpha").empty());

  touch("alpha-signoff.md");
  auto only_signoff = scan_drop_files(project(), "alpha");
  ASSERT_EQ(only_signoff.size(), 1u);
  EXPECT_EQ(only_signoff[0].kind, "signoff");

  touch("alpha-commune.md");
  touch("beta-commune.md");
  auto both = scan_drop_files(project(), "alpha");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].kind, "commune");
  EXPECT_EQ(both[1].kind, "signoff");
  // Named with forward slashes on every system.
  const std::string dir = home::to_forward_slash(fs::canonical(project()));
  EXPECT_EQ(both[0].path, dir + "/.claude/alpha-commune.md");
  for (const auto& d : both) {
    EXPECT_EQ(d.path.find('\\'), std::string::npos);
    EXPECT_NE(d.path.rfind("//?/", 0), 0u);
  }
}

TEST_F(DropFiles, ALinkCountsOnlyWhenItLeadsToAFile) {
  fs::create_directories(project() / ".claude");
  fs::create_symlink(project() / "gone.md", project() / ".claude" / "alpha-commune.md");
  EXPECT_TRUE(scan_drop_files(project(), "alpha").empty());
  testing::spit(project() / "gone.md", "x");
  auto found = scan_drop_files(project(), "alpha");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, fs::canonical(project()).string() + "/gone.md");
}

TEST_F(DropFiles, EachFileIsAnnouncedOncePerAppearance) {
  const DropFile commune{"commune", "/p/.claude/a-commune.md"};
  const DropFile signoff{"signoff", "/p/.claude/a-signoff.md"};
  std::set<std::string> seen;
  EXPECT_EQ(dedupe_drops(seen, {commune, signoff}), (std::vector<DropFile>{commune, signoff}));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(dedupe_drops(seen, {commune, signoff}).empty());
  // The signoff file goes away and comes back: announced again.
  EXPECT_TRUE(dedupe_drops(seen, {commune}).empty());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(dedupe_drops(seen, {commune, signoff}), (std::vector<DropFile>{signoff}));
}

TEST(SplitReceived, SenderAndBody) {
  struct Case {
    std::string text;
    bool framed;
    std::string sender;
    std::string body;
  };
  const Case cases[] = {
      {"__REPLY_TO__:alpha\nhi\n", true, "alpha", "hi"},
      {"__REPLY_TO__:alpha\nline1\nline2", false, "alpha", "line1\nline2"},
      {"hi\n", true, "", "hi"},
      // Only the writer's own line feed goes; the rest of the body stays.
      {"hi\n\n", true, "", "hi\n"},
      {"<EVENT type=\"commune\" timestamp=\"t\">x</EVENT>\n", true, "",
       "<EVENT type=\"commune\" timestamp=\"t\">x</EVENT>"},
      {"", true, "", ""},
      {"__REPLY_TO__:alpha", false, "alpha", ""},
  };
  for (const auto& c : cases) {
    auto m = split_received(c.text, c.framed);
    EXPECT_EQ(m.sender, c.sender) << c.text;
    EXPECT_EQ(m.body, c.body) << c.text;
  }
}

}  // namespace
}  // namespace yav::transport
