/*
 * Tests bump_tracked_agent_info and read_tracked_agent_info_or_fallback by comparing the exact
 * JSON text of an agent's info.json. A fake wall clock is fixed at one instant, so every timestamp
 * in the expected strings is predictable. Each case checks both the return value, which the tests
 * expect to be true only when the file was rewritten, and the file's bytes. The cases cover first
 * records per trigger, unchanged updates, bare history entries, damaged files, a missing git, the
 * fallback to the per-agent perch file, and several processes writing at once.
 */
#include "store/tracked_identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/tracked_record.h"
#include "platform/clock.h"
#include "store/support/store_fixture.h"
#include "store/worktree.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

class TrackedIdentityTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Every timestamp in kMachine and in the expected records is this instant.
    clock_.emplace(std::chrono::sys_days(std::chrono::year(2026) / 5 / 20) + std::chrono::hours(8));
  }
  void TearDown() override {
    // Reset before the base TearDown, the reverse of the order in SetUp.
    clock_.reset();
    StoreTest::TearDown();
  }
  // The single record every test here reads and writes.
  fs::path record() const { return tracked() / "agents" / "alpha" / "info.json"; }
  std::string text() const { return testing::read_text(record()); }

  // Optional so that it can be created after StoreTest::SetUp and destroyed before
  // StoreTest::TearDown.
  std::optional<platform::FakeWallClock> clock_;
};

// The machine history after one bump on host1, the COMPUTERNAME SetUp sets. first_seen equals
// last_seen because the clock does not move.
constexpr const char* kMachine =
    R"("machine_history":[{"name":"host1","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}])";

TEST_F(TrackedIdentityTest, FirstRecordPerTrigger) {
  struct Case {
    const char* trigger;
    std::vector<std::string> names;
    std::string branch;
    std::string want;
  };
  // Only boot fills last_started. Project names passed with boot are not recorded.
  const std::string boot =
      std::string(
          R"({"agent_id":"alpha","last_started":"2026-05-20T08:00:00Z","last_machine_name":"host1",)") +
      kMachine + R"(,"project_history":[],"last_project_name":null})";
  // Other triggers leave last_started empty but still record the machine.
  const std::string machine_only =
      std::string(R"({"agent_id":"alpha","last_started":"","last_machine_name":"host1",)") +
      kMachine + R"(,"project_history":[],"last_project_name":null})";
  // Pulse with a project records none, while commune and signoff do. With two names,
  // last_project_name is the first, proj-a.
  const Case cases[] = {
      {"boot", {}, "", boot},
      {"boot", {"proj-a"}, "main", boot},
      {"commune", {}, "", machine_only},
      {"pulse", {"proj-a"}, "main", machine_only},
      {"commune",
       {"proj-a"},
       "main",
       std::string(R"({"agent_id":"alpha","last_started":"","last_machine_name":"host1",)") +
           kMachine +
           R"(,"project_history":[{"name":"proj-a","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"last_project_name":"proj-a"})"},
      {"signoff",
       {"proj-a", "proj-b"},
       "main",
       std::string(R"({"agent_id":"alpha","last_started":"","last_machine_name":"host1",)") +
           kMachine +
           R"(,"project_history":[{"name":"proj-a","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"},{"name":"proj-b","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"last_project_name":"proj-a"})"},
  };
  for (const auto& c : cases) {
    // Each case starts from no record, so the cases do not build on one another.
    fs::remove(record());
    EXPECT_TRUE(bump_tracked_agent_info("alpha", c.trigger, c.names, c.branch)) << c.trigger;
    EXPECT_EQ(text(), c.want) << c.trigger;
  }
}

TEST_F(TrackedIdentityTest, RewritesOnlyOnChange) {
  ASSERT_TRUE(bump_tracked_agent_info("alpha", "commune", {"proj-a"}, "main"));
  const auto written = fs::last_write_time(record());
  // The same bump at the same instant changes nothing, so it returns false and the modification
  // time stays the same.
  EXPECT_FALSE(bump_tracked_agent_info("alpha", "commune", {"proj-a"}, "main"));
  EXPECT_EQ(fs::last_write_time(record()), written);

  // One second later the same bump does change last_seen, from :00Z to :01Z, so it writes again.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_TRUE(bump_tracked_agent_info("alpha", "commune", {"proj-a"}, "main"));
  auto typed = base::read_tracked_agent_info(text());
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->project_history.size(), 1u);
  EXPECT_EQ(typed->project_history[0].last_seen, "2026-05-20T08:00:01Z");
}

TEST_F(TrackedIdentityTest, LegacyHistoriesAreEditedInPlace) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // A bare string entry becomes an object with the given branch and the clock's time. When the
  // same name also has an object entry, the two merge into one, keeping the older first_seen and
  // taking the new branch and last_seen.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"agent_id":"alpha","last_started":"","last_machine_name":"","machine_history":[],"project_history":["proj-a"]})",
       std::string(R"({"agent_id":"alpha","last_started":"","last_machine_name":"host1",)") +
           kMachine +
           R"(,"project_history":[{"name":"proj-a","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"last_project_name":"proj-a"})"},
      {R"({"agent_id":"alpha","last_started":"","last_machine_name":"","machine_history":[],"project_history":["proj-a",{"name":"proj-a","branch":"main","first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"}]})",
       std::string(R"({"agent_id":"alpha","last_started":"","last_machine_name":"host1",)") +
           kMachine +
           R"(,"project_history":[{"name":"proj-a","branch":"dev","first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"last_project_name":"proj-a"})"},
  };
  const char* branches[] = {"main", "dev"};
  // Index i pairs each input with the branch passed: main for the first case, dev for the second.
  for (std::size_t i = 0; i < 2; ++i) {
    testing::write_file(record(), cases[i].first);
    EXPECT_TRUE(bump_tracked_agent_info("alpha", "commune", {"proj-a"}, branches[i]));
    EXPECT_EQ(text(), cases[i].second);
  }
}

TEST_F(TrackedIdentityTest, DamagedRecords) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  // Not JSON at all: a fresh record replaces it.
  testing::write_file(record(), "{not json");
  EXPECT_TRUE(bump_tracked_agent_info("alpha", "boot", {}, ""));
  // Only the prefix is checked: a fresh boot record whose last_started is the clock's instant.
  EXPECT_EQ(text().rfind(R"({"agent_id":"alpha","last_started":"2026-05-20T08:00:00Z")", 0), 0u);

  // JSON but not an object: left alone.
  testing::write_file(record(), "[1,2]");
  // False, and the bytes stay exactly as written.
  EXPECT_FALSE(bump_tracked_agent_info("alpha", "boot", {}, ""));
  EXPECT_EQ(text(), "[1,2]");

  // A stray byte that is not UTF-8: the history stays, with a warning.
  const std::string stray =
      R"({"agent_id":"alpha","last_machine_name":"old)"
      "\xFF"
      R"(","machine_history":[{"name":"old","first_seen":"x","last_seen":"x"}]})";
  testing::write_file(record(), stray);
  ::testing::internal::CaptureStderr();
  // Nothing is written, so the result is false and the stray byte is kept. The warning names the
  // record's path.
  EXPECT_FALSE(bump_tracked_agent_info("alpha", "boot", {}, ""));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text(), stray);
  EXPECT_NE(err.find("WARNING: cannot read tracked record " + record().string()), std::string::npos)
      << err;

  // A record that cannot be read at all: also left alone.
  fs::remove(record());
  // A folder at the record's path cannot be read as a file, which gives the same warning.
  fs::create_directories(record() / "x");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(bump_tracked_agent_info("alpha", "boot", {}, ""));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("WARNING: cannot read tracked record"),
            std::string::npos);
  // The folder and its child survive, so nothing was removed to make room for a new record.
  EXPECT_TRUE(fs::is_directory(record() / "x"));
}

TEST_F(TrackedIdentityTest, WithoutGitAnExistingFolderIsStillKept) {
  hide_git();
  // With no git and no agent folder, no record is created.
  EXPECT_FALSE(bump_tracked_agent_info("alpha", "boot", {}, ""));
  EXPECT_FALSE(fs::exists(record()));

  testing::write_file(record(), R"({"agent_id":"alpha","custom":1})");
  // Once the file exists, the update goes ahead without git. It keeps unknown keys such as custom
  // and appends the new fields after them.
  EXPECT_TRUE(bump_tracked_agent_info("alpha", "boot", {}, ""));
  EXPECT_EQ(
      text(),
      std::string(
          R"({"agent_id":"alpha","custom":1,"last_started":"2026-05-20T08:00:00Z","last_machine_name":"host1",)") +
          kMachine + "}");
  // An agent id with path parts is refused instead of becoming a path outside agents.
  EXPECT_FALSE(bump_tracked_agent_info("../etc", "boot", {}, ""));
}

TEST_F(TrackedIdentityTest, SummaryFromTheRecordOrThePerch) {
  // Neither the tracked record nor the perch file exists yet.
  EXPECT_EQ(read_tracked_agent_info_or_fallback("alpha"), std::nullopt);

  // The perch file, read when there is no usable tracked record.
  const auto perch = home() / "yavery" / "alpha" / "info.json";
  testing::write_file(perch,
                      R"({"started":"2026-05-20 10:00:00 PDT","project_history":["proj-legacy"]})");
  // The summary takes started as the start time, COMPUTERNAME as the machine, and the bare history
  // entry as the last project.
  EXPECT_EQ(read_tracked_agent_info_or_fallback("alpha"),
            (TrackedAgentSummary{"2026-05-20 10:00:00 PDT", "host1", "proj-legacy"}));
  testing::write_file(perch, R"({"project_history":[{"name":"proj-new","branch":"main"}]})");
  // An object entry gives its name, and a missing started becomes empty.
  EXPECT_EQ(read_tracked_agent_info_or_fallback("alpha"),
            (TrackedAgentSummary{"", "host1", "proj-new"}));

  // A tracked record that still holds a bare history entry does not read as a record.
  testing::write_file(
      record(),
      R"({"agent_id":"alpha","last_started":"s","last_machine_name":"m","machine_history":[],"project_history":["bare"]})");
  // The perch still supplies the summary, so the project is proj-new.
  EXPECT_EQ(read_tracked_agent_info_or_fallback("alpha")->last_project_name, "proj-new");

  testing::write_file(
      record(),
      R"({"agent_id":"alpha","last_started":"2026-05-20T08:00:00Z","last_machine_name":"host-x","last_project_name":"proj-a","machine_history":[],"project_history":[]})");
  // A valid tracked record wins over the perch, and its last_machine_name replaces COMPUTERNAME.
  EXPECT_EQ(read_tracked_agent_info_or_fallback("alpha"),
            (TrackedAgentSummary{"2026-05-20T08:00:00Z", "host-x", "proj-a"}));
}

// Four forked processes each add five different projects. All twenty names must remain, so a
// process whose update overwrote another's would make the test fail.
TEST_F(TrackedIdentityTest, ConcurrentUpdatesKeepEveryProject) {
  ASSERT_TRUE(ensure_agent_worktree("alpha").has_value());
  constexpr int kProcesses = 4;
  constexpr int kEach = 5;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // The child leaves through _exit below, so it never runs the rest of the test in its copy
        // of the process.
        bump_tracked_agent_info("alpha", "commune", {fmt::format("proj-{}-{}", p, i)}, "main");
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Each child is waited for by its own pid. An abnormal or non-zero exit counts as a failure.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string all = text();
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      // A plain text search, for example for "name":"proj-3-4", the last project of the last
      // process.
      EXPECT_NE(all.find(fmt::format(R"("name":"proj-{}-{}")", p, i)), std::string::npos)
          << "proj-" << p << "-" << i << " lost";
    }
  }
}

}  // namespace
}  // namespace yav::store
