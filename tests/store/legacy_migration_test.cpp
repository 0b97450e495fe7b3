/*
 * Tests the move of the store's old flat layout into a worktree per agent. In the old layout an
 * agent's files lie in the tracked folder as <id>.log, <id>.md and <id>-memformat.xml. In the new
 * layout they sit under agents/<id> as daemon.log, live_context.md and memformat.xml, and each
 * agent's move is committed with its own subject. ensure_seed runs the migration, removes a stray
 * .git folder from the tracked folder and reports both on standard error. Later runs find nothing
 * and change nothing, yet a flat file that appears afterwards is taken up by the next store
 * operation. Links and non-regular entries are skipped with a warning, and synthesize_tracked_info
 * builds info.json from a perch record or from the clock.
 */
#include "store/legacy_migration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "store/seed.h"
#include "store/support/store_fixture.h"
#include "store/worktree.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

class LegacyMigrationTest : public StoreTest {
 protected:
  // The worktree folder of agent id, where migrated files land.
  fs::path agent(const std::string& id) const { return tracked() / "agents" / id; }
};

TEST_F(LegacyMigrationTest, FlatLayoutMigratesOnce) {
  // alpha has all three files, beta only its context; the rest must stay where they are.
  testing::write_file(tracked() / "alpha.log", "log bytes\n");
  testing::write_file(tracked() / "alpha.md", "alpha context\n");
  testing::write_file(tracked() / "alpha-memformat.xml", "<m/>");
  testing::write_file(tracked() / "beta.md", "beta context\n");
  // These names must not migrate: an id with a blank, an empty id, the names seed, agents and
  // projects, and a file of another extension.
  for (const char* stay :
       {"bad id.md", "seed.md", "agents.log", "projects-memformat.xml", "notes.txt", ".md"})
    testing::write_file(tracked() / stay, "stay");
  testing::write_file(tracked() / ".git" / "config", "[core]\n");  // the ghost

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_seed());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tracked: removed Phase 23-era ghost .git/ at "), std::string::npos) << err;
  // The count is of agents, two here, not of the four files moved.
  EXPECT_NE(err.find("migrated 2 agents to forked layout\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(tracked() / ".git"));

  EXPECT_EQ(testing::read_text(agent("alpha") / "daemon.log"), "log bytes\n");
  EXPECT_EQ(testing::read_text(agent("alpha") / "live_context.md"), "alpha context\n");
  EXPECT_EQ(testing::read_text(agent("alpha") / "memformat.xml"), "<m/>");
  EXPECT_EQ(testing::read_text(agent("beta") / "live_context.md"), "beta context\n");
  // beta had only its context, so only that file arrives: no empty log or memformat file is made
  // for it.
  EXPECT_FALSE(fs::exists(agent("beta") / "daemon.log"));
  EXPECT_FALSE(fs::exists(agent("beta") / "memformat.xml"));
  for (const char* gone : {"alpha.log", "alpha.md", "alpha-memformat.xml", "beta.md"})
    EXPECT_FALSE(fs::exists(tracked() / gone)) << gone;
  for (const char* stay : {"bad id.md", "seed.md", "agents.log", "projects-memformat.xml"})
    EXPECT_TRUE(fs::exists(tracked() / stay)) << stay;
  // The id with a blank yields no agent folder, not even one cut off at the blank.
  EXPECT_FALSE(fs::exists(agent("bad")));

  // subjects lists the newest commit first; its subject names the id.
  EXPECT_EQ(subjects(agent("alpha"), "HEAD").front(),
            "migrate: alpha \u2014 import legacy flat layout");
  // Besides the moved files, the migration commit holds an info.json, and the worktree is left
  // without changes.
  EXPECT_EQ(git(agent("alpha"), {"show", "--name-only", "--format=", "HEAD"}),
            "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml");
  EXPECT_EQ(git(agent("beta"), {"show", "--name-only", "--format=", "HEAD"}),
            "info.json\nlive_context.md");
  EXPECT_EQ(git(agent("alpha"), {"status", "--porcelain"}), "");

  // Every later ensure runs the migration again: nothing left, nothing done.
  const auto info_time = fs::last_write_time(agent("alpha") / "info.json");
  // The text and time of info.json are kept so that the later calls can be shown to rewrite
  // nothing.
  const std::string info = testing::read_text(agent("alpha") / "info.json");
  ::testing::internal::CaptureStderr();
  // Called directly, the migration returns the number of agents moved, 0 here, and prints nothing.
  auto again = migrate_legacy(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // Ensuring the worktree again adds no commit to the two alpha already has.
  EXPECT_EQ(subjects(agent("alpha"), "HEAD").size(), 2u);
  EXPECT_EQ(testing::read_text(agent("alpha") / "info.json"), info);
  EXPECT_EQ(fs::last_write_time(agent("alpha") / "info.json"), info_time);
  // With alpha's info.json already in place, synthesizing a record for alpha gives a false result.
  EXPECT_FALSE(synthesize_tracked_info("alpha"));

  // A flat file that appears later is picked up by the next store operation and replaces
  // the worktree's file of the same name.
  testing::write_file(tracked() / "alpha.md", "newer legacy context\n");
  // A store operation on beta still migrates alpha's new flat file and commits the replacement
  // under a subject marked as orphan recovery.
  ASSERT_TRUE(ensure_agent_worktree("beta"));
  EXPECT_EQ(testing::read_text(agent("alpha") / "live_context.md"), "newer legacy context\n");
  EXPECT_EQ(subjects(agent("alpha"), "HEAD").front(),
            "migrate: alpha \u2014 import legacy flat layout (orphan recovery)");
}

TEST_F(LegacyMigrationTest, NothingToMigrateCreatesNothing) {
  ::testing::internal::CaptureStderr();
  // With no flat files, migration counts 0, prints nothing and does not create the agents folder.
  auto count = migrate_legacy(false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
}

TEST_F(LegacyMigrationTest, LinksAndFoldersAreSkipped) {
  // gamma.md is a link to a file outside the store and gamma.log is a folder. Each is skipped with
  // its own warning that names its path, no gamma worktree is made, and the link's target keeps
  // its text.
  testing::write_file(root() / "elsewhere.md", "outside the store\n");
  fs::create_directories(tracked());
  fs::create_symlink(root() / "elsewhere.md", tracked() / "gamma.md");
  fs::create_directories(tracked() / "gamma.log");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_seed());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("WARNING: skipping symlinked legacy file " + (tracked() / "gamma.md").string()),
      std::string::npos)
      << err;
  EXPECT_NE(
      err.find("WARNING: skipping non-regular legacy file " + (tracked() / "gamma.log").string()),
      std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(agent("gamma")));
  EXPECT_EQ(testing::read_text(root() / "elsewhere.md"), "outside the store\n");
}

TEST_F(LegacyMigrationTest, SynthesizedRecordFromThePerchRecord) {
  // The fake wall clock fixes "now" for the records below; beta's expected times are this value.
  platform::FakeWallClock clock(std::chrono::sys_days(std::chrono::year(2026) / 5 / 20) +
                                std::chrono::hours(8));
  ASSERT_TRUE(ensure_worktree(WorktreeScope::Agent, "alpha"));
  ASSERT_TRUE(ensure_worktree(WorktreeScope::Agent, "beta"));
  const auto perch = home() / "yavery" / "alpha" / "info.json";
  // The history's number 7 is dropped and its first name, proj-a, becomes last_project_name. Each
  // project gets an empty branch and the same first-seen and last-seen time.
  testing::write_file(perch, R"({"yav_id":"alpha","project_history":["proj-a",7,"proj-b"]})");

  ASSERT_TRUE(synthesize_tracked_info("alpha"));
  const std::string alpha = testing::read_text(agent("alpha") / "info.json");
  // last_started is read back from the record. The first 16 characters skip the text
  // "last_started":" with its quotes and colon, and the next 20 are a timestamp in the form the
  // beta record shows.
  const auto started = alpha.substr(alpha.find("\"last_started\":\"") + 16, 20);
  // One time fills last_started and every first_seen and last_seen, and the machine history holds
  // a single entry, host1.
  EXPECT_EQ(alpha, "{\"agent_id\":\"alpha\",\"last_started\":\"" + started +
                       "\",\"last_machine_name\":\"host1\",\"last_project_name\":\"proj-a\","
                       "\"machine_history\":[{\"name\":\"host1\",\"first_seen\":\"" +
                       started + "\",\"last_seen\":\"" + started +
                       "\"}],\"project_history\":[{\"name\":\"proj-a\",\"branch\":\"\","
                       "\"first_seen\":\"" +
                       started + "\",\"last_seen\":\"" + started +
                       "\"},{\"name\":\"proj-b\",\"branch\":\"\",\"first_seen\":\"" + started +
                       "\",\"last_seen\":\"" + started + "\"}]}");
  EXPECT_NE(started, "2026-05-20T08:00:00Z");  // the perch record's time, not now

  // No perch record: now, and no project.
  ASSERT_TRUE(synthesize_tracked_info("beta"));
  // Without a perch record every time is the fake clock's, project_history is empty and there is
  // no last_project_name.
  EXPECT_EQ(
      testing::read_text(agent("beta") / "info.json"),
      R"({"agent_id":"beta","last_started":"2026-05-20T08:00:00Z","last_machine_name":"host1","machine_history":[{"name":"host1","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"project_history":[]})");
}

}  // namespace
}  // namespace yav::store
