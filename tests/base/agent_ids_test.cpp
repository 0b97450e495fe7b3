#include "base/agent_ids.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/support/scratch.h"
#include "base/time_text.h"
#include "platform/clock.h"

namespace yav::base {
namespace {

using yav::testing::ScratchDir;
using yav::testing::slurp;
using yav::testing::spit;

class AgentIdsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / ".claude" / "LIVE_AGENT_IDS.json"; }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    spit(file(), text);
  }
  ScratchDir dir_;
};

TEST_F(AgentIdsTest, WritesVersionTwoPrettyWithoutFinalLineBreak) {
  LiveAgentIds ids;
  ids.version = 1;  // not consulted: always written as 2
  ids.ids = {{"alpha", "2026-05-10T14:32:00Z"}, {"beta", "2026-05-09T09:10:00Z"}};
  ids.last_used = "alpha";
  ASSERT_TRUE(write_to(file(), ids));
  EXPECT_EQ(slurp(file()), R"({
  "version": 2,
  "ids": [
    {
      "id": "alpha",
      "last_active": "2026-05-10T14:32:00Z"
    },
    {
      "id": "beta",
      "last_active": "2026-05-09T09:10:00Z"
    }
  ],
  "last_used": "alpha"
})");
  LiveAgentIds back = read_from(file());
  EXPECT_EQ(back.version, 2u);
  EXPECT_EQ(back.ids, ids.ids);
  EXPECT_EQ(back.last_used, "alpha");

  ASSERT_TRUE(write_to(file(), LiveAgentIds{}));
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST_F(AgentIdsTest, WriteCreatesMissingDirectories) {
  auto deep = dir_ / "one" / "two" / "ids.json";
  ASSERT_TRUE(write_to(deep, LiveAgentIds{}));
  EXPECT_TRUE(std::filesystem::exists(deep));
}

TEST_F(AgentIdsTest, ReadToleratesEveryShape) {
  // Gives files a known modification time for backfilled entries.
  auto set_mtime = [&](std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  };
  const std::string backfill = "2025-03-04T05:06:07Z";
  const std::int64_t backfill_secs = iso_to_epoch(backfill);
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t version;
    std::vector<AgentEntry> ids;
    std::string last_used;
  };
  const Case cases[] = {
      {"v1 empty", R"({"ids":[],"last_used":""})", 1, {}, ""},
      {"v2 one entry",
       R"({"version":2,"ids":[{"id":"alpha","last_active":"2026-01-01T00:00:00Z"}],"last_used":"alpha"})",
       2,
       {{"alpha", "2026-01-01T00:00:00Z"}},
       "alpha"},
      {"v1 strings",
       R"({"ids":["alpha","beta"],"last_used":"alpha"})",
       1,
       {{"alpha", backfill}, {"beta", backfill}},
       "alpha"},
      {"entry without time",
       R"({"version":2,"ids":[{"id":"a"},{"id":"b","last_active":""}]})",
       2,
       {{"a", backfill}, {"b", backfill}},
       ""},
      {"mixed elements",
       R"({"ids":["alpha",{"id":"beta","x":1},7,null,{"id":""},{"id":3},[]]})",
       1,
       {{"alpha", backfill}, {"beta", backfill}},
       ""},
      {"empty string id kept", R"({"ids":[""]})", 1, {{"", backfill}}, ""},
      {"top-level array", R"(["alpha","beta"])", 1, {}, ""},
      {"odd version", R"({"version":-2,"ids":"no","last_used":5})", 1, {}, ""},
      {"big version", R"({"version":4294967298})", 2, {}, ""},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    set_mtime(backfill_secs);
    LiveAgentIds got = read_from(file());
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.ids, c.ids) << c.name;
    EXPECT_EQ(got.last_used, c.last_used) << c.name;
  }
}

TEST_F(AgentIdsTest, MissingUnreadableAndMalformedReadEmpty) {
  ::testing::internal::CaptureStderr();
  LiveAgentIds missing = read_from(file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(missing.version, 2u);
  EXPECT_TRUE(missing.ids.empty());

  write_file("{\"ids\":[\"\xff\"]}");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(read_from(file()).ids.empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  write_file("{not valid json");
  ::testing::internal::CaptureStderr();
  LiveAgentIds bad = read_from(file());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.version, 2u);
  EXPECT_TRUE(bad.ids.empty());
  EXPECT_EQ(err.rfind("[agent_ids] malformed JSON at " + file().string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find(" — treating as empty\n"), std::string::npos) << err;
}

TEST_F(AgentIdsTest, BumpKinds) {
  platform::FakeWallClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  bump(file(), "starter", BumpKind::Start);
  LiveAgentIds ids = read_from(file());
  ASSERT_EQ(ids.ids, (std::vector<AgentEntry>{{"starter", "2026-01-01T00:00:00Z"}}));
  EXPECT_EQ(ids.last_used, "starter");

  for (auto kind : {BumpKind::Commune, BumpKind::ReAttach, BumpKind::EchoCommune}) {
    bump(file(), "other", kind);
    EXPECT_EQ(read_from(file()).last_used, "starter");
  }
  bump(file(), "revived", BumpKind::Revive);
  ids = read_from(file());
  EXPECT_EQ(ids.last_used, "revived");
  ASSERT_EQ(ids.ids.size(), 3u);
  EXPECT_EQ(ids.ids[1].id, "other");
}

TEST_F(AgentIdsTest, BumpNeverReplacesAListItCannotRead) {
  for (const std::string& text : {std::string(R"({"ids":["alpha","beta"],})"),
                                  std::string("{\"ids\":[\"\xff\"]}"), std::string(600, '[')}) {
    write_file(text);
    ::testing::internal::CaptureStderr();
    bump(file(), "gamma", BumpKind::Start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(file()), text);
    EXPECT_NE(err.find("left as it is, gamma not recorded"), std::string::npos) << err;
  }
  std::filesystem::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  bump(file(), "gamma", BumpKind::Start);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("gamma not recorded"), std::string::npos);
}

// A `.claude` that is a link is not the project's own folder: nothing is read through it,
// and nothing written into what it points at.
TEST_F(AgentIdsTest, AClaudeFolderThatIsALinkIsNeitherReadNorWritten) {
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const std::string kept = R"({"version":2,"ids":[{"id":"theirs","last_active":"x"}]})";
  spit(elsewhere / "LIVE_AGENT_IDS.json", kept);
  std::filesystem::create_directory_symlink(elsewhere, dir_ / ".claude");

  EXPECT_TRUE(read_from(file()).ids.empty());
  EXPECT_FALSE(write_to(file(), LiveAgentIds{}).has_value());
  ::testing::internal::CaptureStderr();
  bump(file(), "alice", BumpKind::Start);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is a symbolic link, not the project's own folder; alice not recorded"),
            std::string::npos)
      << err;
  EXPECT_EQ(slurp(elsewhere / "LIVE_AGENT_IDS.json"), kept);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AgentIdsTest, BumpRefreshesInPlaceAndRewritesLegacyFiles) {
  write_file(R"({"version":2,"ids":[{"id":"alpha","last_active":"2020-01-01T00:00:00Z"},)"
             R"({"id":"beta","last_active":"2020-02-02T00:00:00Z"}],"last_used":"alpha"})");
  platform::FakeWallClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  bump(file(), "alpha", BumpKind::Commune);
  LiveAgentIds ids = read_from(file());
  EXPECT_EQ(ids.ids, (std::vector<AgentEntry>{{"alpha", "2026-01-01T00:00:00Z"},
                                              {"beta", "2020-02-02T00:00:00Z"}}));
  EXPECT_EQ(ids.last_used, "alpha");
}

// Bumps of one file from several processes at once: every id must survive.
TEST_F(AgentIdsTest, ConcurrentBumpsLoseNothing) {
  constexpr int kWriters = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) bump(file(), fmt::format("w{}-{}", w, i), BumpKind::Commune);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_from(file()).ids.size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(AgentIdsTest, BumpDoesNotWaitForeverOnAHolderThatNeverLetsGo) {
  std::filesystem::create_directories(file().parent_path());
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Stands for a bump that was stopped while holding the lock.
    ::close(locked[0]);
    ::close(release[1]);
    int fd = ::open(file().parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(locked[1], "L", 1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1) << "the holder could not take the lock";

  bump(file(), "alpha", BumpKind::Start, std::chrono::milliseconds(100));
  auto ids = read_from(file());
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "alpha");
  EXPECT_EQ(ids.last_used, "alpha");

  ::close(release[1]);
  ::close(locked[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(IsoToEpochOfCurrent, AgreesWithTheClock) {
  EXPECT_LT(std::llabs(iso_to_epoch(current_iso_utc()) - platform::unix_now()), 2);
  EXPECT_EQ(current_iso_utc().size(), 20u);
}

}  // namespace
}  // namespace yav::base
