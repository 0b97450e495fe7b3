#include "live/start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/perch_record.h"
#include "home/layout.h"
#include "home/perches_stamp.h"
#include "home/psyche_status.h"
#include "home/wrapper_state.h"
#include "live/project_claude.h"
#include "live/support/live_fixture.h"
#include "platform/process.h"
#include "transport/spool.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::write_file;

// A wait that gives up at once: no test sleeps through the real twenty seconds.
const home::WrapperStateWait kBriefWait{2, std::chrono::milliseconds(1)};

class Start : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    enter(root() / "proj");
  }
  fs::path sessions_log(const std::string& id) const { return agent_dir(id) / "sessions.log"; }
};

TEST_F(Start, BootRowCarriesTheWrapperSessionAfterSealingTheEarlierGeneration) {
  ASSERT_TRUE(home::write_psyche_status("a", {3, "a-psyche-3-00-00", "t"}));
  ASSERT_TRUE(home::write_wrapper_state_at(
      "a", "a-psyche", {"abc12345-aaaa-bbbb-cccc-deadbeef1234", 3, 1700000000, false, {}}));
  emit_boot_trigger_after_spawn("a", "a-psyche", kBriefWait);
  const std::string log = read_text(sessions_log("a"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\"trigger\":\"boot\""), std::string::npos);
  EXPECT_NE(log.find("abc12345-aaaa-bbbb-cccc-deadbeef1234"), std::string::npos);

  // The next start seals that row under the generation on record before its own row.
  ASSERT_TRUE(home::write_wrapper_state_at(
      "a", "a-psyche", {"def12345-aaaa-bbbb-cccc-deadbeef1234", 4, 1700000000, false, {}}));
  emit_boot_trigger_after_spawn("a", "a-psyche", kBriefWait);
  const std::string next = read_text(sessions_log("a"));
  EXPECT_EQ(next.find("abc12345"), std::string::npos) << next;
  EXPECT_TRUE(next.starts_with("{\"ts\":")) << next;
  EXPECT_NE(next.find("def12345"), std::string::npos);
  EXPECT_EQ(subjects(agent_dir("a"), "HEAD").front(), "sessions: a seal gen 3");
}

TEST_F(Start, NoWrapperStateNoBootRow) {
  emit_boot_trigger_after_spawn("a", "a-psyche", kBriefWait);
  EXPECT_TRUE(read_text(sessions_log("a")).find("boot") == std::string::npos);
}

TEST_F(Start, RelocatingALog) {
  const fs::path source = root() / "logs_latest/agent.log";
  const fs::path archive = root() / "archive";
  write_file(source, "test log content\nline two\n");
  relocate_log_file(source, archive, "agent.log");
  EXPECT_EQ(read_text(archive / "agent.log"), "test log content\nline two\n");
  ASSERT_TRUE(fs::exists(source));
  EXPECT_EQ(fs::file_size(source), 0u);

  // A missing or an empty source creates nothing.
  relocate_log_file(root() / "missing.log", root() / "fresh", "x.log");
  EXPECT_FALSE(fs::exists(root() / "fresh"));
  relocate_log_file(source, root() / "fresh", "x.log");
  EXPECT_FALSE(fs::exists(root() / "fresh"));
}

TEST_F(Start, WrapperCommandLine) {
  EXPECT_EQ(wrapper_arguments("t", 1200, 0, "t-psyche-0-00-00", true),
            (std::vector<std::string>{"_psyche-wrapper", "t", "1200", "0", "t-psyche-0-00-00",
                                      "1"}));
  EXPECT_EQ(wrapper_arguments("t", 0, 7, "n", false).back(), "0");
  // The fixture's zone is UTC.
  EXPECT_EQ(wrapper_session_name("t-psyche", 3,
                                 std::chrono::system_clock::from_time_t(1700000000)),
            "t-psyche-3-22-13");
}

TEST_F(Start, AnEarlierSignoffDropFileIsForwardedAsALatentSignoffAndKept) {
  const fs::path drop = root() / "proj/.claude/a-signoff.md";
  write_file(drop, "last words & <more>\n");
  ASSERT_TRUE(forward_latent_signoff("a", root() / "proj"));
  EXPECT_TRUE(fs::exists(drop));
  auto rows = transport::peek_all(home() / "yavery/a/nested/a-psyche");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string& body = rows->front().body;
  EXPECT_TRUE(body.starts_with("<EVENT type=\"latent signoff\" from=\"a\" written_at=\""))
      << body;
  // The drop file is named with forward slashes, as on every system.
  EXPECT_NE(body.find("cleared_from=\"" + home::to_forward_slash(drop) +
                      "\">last words &amp; &lt;more&gt;<br></EVENT>"),
            std::string::npos)
      << body;

  // A blank drop file is nobody's sign-off.
  write_file(drop, "  \n\t\n");
  EXPECT_FALSE(forward_latent_signoff("a", root() / "proj"));
}

// A perch bound by another living session's start moments ago is not taken over; a record
// dated far ahead of the clock (a clock set back, a copied home) was not bound moments ago.
TEST_F(Start, OnlyARecordWrittenMomentsAgoHoldsThePerchForItsStart) {
  struct Case {
    std::chrono::seconds written;  // relative to now
    bool refused;
  };
  for (const Case& c : {Case{std::chrono::seconds(0), true}, Case{std::chrono::seconds(-60), true},
                        Case{std::chrono::seconds(2), true}, Case{std::chrono::hours(24), false},
                        Case{std::chrono::hours(-1), false}}) {
    SCOPED_TRACE(c.written.count());
    fs::remove_all(home() / "yavery/dora");
    // Bound by a start whose session (this living process) has no listener up yet.
    auto info = base::InfoJson::make("dora", "listen", 0, "other-session", base::PerchState::Live,
                                     platform::current_pid(), std::nullopt);
    info.pid = base::PidValue::text("BUSY");
    const fs::path dir = home() / "yavery/dora";
    fs::create_directories(dir);
    ASSERT_TRUE(home::write_perch_record(dir / "info.json", base::write_info_json(info)));
    ASSERT_TRUE(home::mark_perch_ready(dir));
    fs::last_write_time(dir / "info.json", fs::file_time_type::clock::now() + c.written);

    auto bound = bind_self_perch("dora", std::nullopt);
    EXPECT_EQ(!bound, c.refused);
    if (!bound) {
      EXPECT_TRUE(bound.error().starts_with("ALREADY_LIVE:dora was started moments ago"))
          << bound.error();
    }
  }
}

// A `.claude` that is a symbolic link leads out of the project: nothing is read from it.
TEST_F(Start, ALinkedClaudeFolderIsLeftAlone) {
  const fs::path elsewhere = root() / "elsewhere";
  write_file(elsewhere / "a-signoff.md", "not this project's words\n");
  fs::create_directories(root() / "linked");
  fs::create_directory_symlink(elsewhere, root() / "linked/.claude");
  EXPECT_FALSE(own_claude_dir(root() / "linked"));
  EXPECT_FALSE(own_agent_ids_file(root() / "linked"));
  EXPECT_FALSE(forward_latent_signoff("a", root() / "linked"));
  EXPECT_FALSE(fs::exists(home() / "yavery/a/nested/a-psyche/spool.db"));
  // A file where the folder belongs is no folder either; a missing one is the project's own.
  write_file(root() / "plain/.claude", "");
  EXPECT_FALSE(own_claude_dir(root() / "plain"));
  EXPECT_EQ(own_claude_dir(root() / "fresh"), root() / "fresh/.claude");
}

}  // namespace
}  // namespace yav::live
