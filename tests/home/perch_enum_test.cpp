#include "home/perch_enum.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "home/layout.h"
#include "platform/process.h"
#include "support/perch_listing.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::age_path;
using yav::testing::make_perch;
using yav::testing::perch_record;
using yav::testing::spit;

using yav::testing::PerchTree;

using Listing = std::vector<std::pair<std::string, std::string>>;

TEST_F(PerchTree, ListsFlatAndNestedPerchesWithReadableRecords) {
  EXPECT_TRUE(enumerate_perches().empty()) << "empty <yavery>";
  make_perch(yavery() / "alpha", perch_record("alpha", "1"));
  make_perch(yavery() / "beta", perch_record("beta", "\"BUSY\""));
  make_perch(yavery() / "alpha" / "nested" / "alpha-w1", perch_record("alpha-w1", "0", "working"));
  make_perch(yavery() / "bad", "{not valid json");
  make_perch(yavery() / "norecord", "");
  spit(yavery() / ".registry", "not a directory");
  // A nested perch whose parent has no record is still found; deeper levels are not.
  make_perch(yavery() / "orphan" / "nested" / "orphan-psyche", perch_record("orphan-psyche", "1"));
  make_perch(yavery() / "orphan" / "nested" / "orphan-psyche" / "nested" / "deep",
             perch_record("deep", "1"));

  EXPECT_EQ(listed(), (Listing{{"alpha", "alpha"},
                               {"alpha-w1", "alpha/nested/alpha-w1"},
                               {"beta", "beta"},
                               {"orphan-psyche", "orphan/nested/orphan-psyche"}}));

  // Each top-level entry is followed at once by its own nested children.
  auto entries = enumerate_perches();
  auto alpha =
      std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.id == "alpha"; });
  ASSERT_NE(alpha + 1, entries.end());
  EXPECT_EQ((alpha + 1)->id, "alpha-w1");
  EXPECT_EQ((alpha + 1)->dir.parent_path().filename(), "nested");
}

TEST_F(PerchTree, NestedWinsOverAFlatCopyOfTheSameId) {
  make_perch(yavery() / "alpha-psyche", perch_record("alpha-psyche", "1"));
  make_perch(yavery() / "alpha", perch_record("alpha", "1"));
  make_perch(yavery() / "alpha" / "nested" / "alpha-psyche", perch_record("alpha-psyche", "1"));
  // The same id nested under two parents keeps both nested entries.
  make_perch(yavery() / "other" / "nested" / "alpha-psyche", perch_record("alpha-psyche", "1"));
  EXPECT_EQ(listed(), (Listing{{"alpha", "alpha"},
                               {"alpha-psyche", "alpha/nested/alpha-psyche"},
                               {"alpha-psyche", "other/nested/alpha-psyche"}}));
}

// A reader that keeps few perches gets exactly those of the full listing, in its order: a
// nested perch it left out (unread or unparsed) still hides a flat one of its id, unless the
// nested record does not read, as in the full listing.
TEST_F(PerchTree, AFilteredListingIsTheFullOneLessWhatItLeftOut) {
  make_perch(yavery() / "alpha-psyche", perch_record("alpha-psyche", "1"));
  make_perch(yavery() / "alpha", perch_record("alpha", "1"));
  make_perch(yavery() / "alpha" / "nested" / "alpha-psyche", perch_record("alpha-psyche", "2"));
  make_perch(yavery() / "beta-w1", perch_record("beta-w1", "1"));
  make_perch(yavery() / "beta" / "nested" / "beta-w1", "{not valid json");
  make_perch(yavery() / "gamma", perch_record("gamma", "1"));
  auto ids = [](const std::vector<PerchEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.dir.lexically_relative(yavery_dir()).string());
    return out;
  };
  auto flat_only = [](const fs::path& dir) { return dir.parent_path().filename() != "nested"; };
  auto all_text = [](std::string_view) { return true; };
  std::vector<std::string> full = ids(enumerate_perches());
  std::erase_if(full,
                [](const std::string& rel) { return rel.find("nested") != std::string::npos; });
  EXPECT_EQ(ids(enumerate_perches_if(flat_only, all_text)), full);
  EXPECT_EQ(std::count(full.begin(), full.end(), "alpha-psyche"), 0);  // hidden, though unread
  EXPECT_EQ(std::count(full.begin(), full.end(), "beta-w1"), 1);       // its nested copy is broken
  // Left out by its text: the same answer.
  auto no_pid_two = [](std::string_view text) {
    return text.find("\"pid\":2") == std::string_view::npos;
  };
  auto by_text = ids(enumerate_perches_if([](const fs::path&) { return true; }, no_pid_two));
  EXPECT_EQ(by_text, full);
}

TEST_F(PerchTree, OnlineNeedsReadyARecordAndALiveOrTextPid) {
  struct Case {
    std::string pid;
    bool online;
  };
  const Case cases[] = {
      {live_pid(), true},
      {"\"BUSY\"", true},
      {"\"1234\"", true},
      {std::to_string(yav::testing::reaped_child_pid()), false},
      {"0", false},
      {"2147483648", false},
      {"4294967295", false},
  };
  auto dir = yavery() / "alpha";
  for (const auto& c : cases) {
    make_perch(dir, perch_record("alpha", c.pid), /*ready=*/true);
    EXPECT_EQ(is_perch_online_at(dir), c.online) << c.pid;
    EXPECT_EQ(is_perch_online("alpha"), c.online) << c.pid;
  }

  make_perch(dir, perch_record("alpha", live_pid()), /*ready=*/false);
  fs::remove(dir / "ready");
  EXPECT_FALSE(is_perch_online("alpha")) << "no ready marker";
  fs::create_directories(dir / "ready");
  EXPECT_TRUE(is_perch_online("alpha")) << "any kind of ready entry counts";
  spit(dir / "info.json", "{not valid json");
  EXPECT_FALSE(is_perch_online("alpha")) << "unreadable record";
  EXPECT_FALSE(is_perch_online("nobody"));
  EXPECT_FALSE(is_perch_online("../alpha"));

  // Only the flat directory is looked at.
  make_perch(yavery() / "beta" / "nested" / "beta-psyche", perch_record("beta-psyche", live_pid()),
             true);
  EXPECT_FALSE(is_perch_online("beta-psyche"));
  EXPECT_TRUE(is_perch_online_at(yavery() / "beta" / "nested" / "beta-psyche"));
}

TEST_F(PerchTree, WrapperAliveReadsThePidFile) {
  struct Case {
    std::string content;
    bool alive;
  };
  const Case cases[] = {
      {live_pid(), true},
      {live_pid() + "\n", true},
      {"  " + live_pid() + " \t\n", true},
      {"+" + live_pid(), true},
      {"not-a-number", false},
      {"", false},
      {"-" + live_pid(), false},
      {"++" + live_pid(), false},
      {live_pid() + "x", false},
      {"4294967296", false},
      {"0", false},
      {std::to_string(yav::testing::reaped_child_pid()), false},
  };
  for (const auto& c : cases) {
    spit(status_dir() / ".psyche-wrapper-me.pid", c.content);
    EXPECT_EQ(is_wrapper_alive("me"), c.alive) << '"' << c.content << '"';
  }
  EXPECT_FALSE(is_wrapper_alive("nonexistent-id-xyz"));
}

// A perch that stopped while it was a session's (its `ready` gone, its record kept) is found
// for that session alone, and never among the perches it owns.
TEST_F(PerchTree, AStoppedPerchStaysTheSessionsByItsRecord) {
  auto record = [](const std::string& id, const std::string& state, const std::string& session) {
    return fmt::format(
        R"({{"yav_id":"{}","started":"s","mode":"listen","pid":"BUSY","session_id":"{}",)"
        R"("state":"{}"}})",
        id, session, state);
  };
  const std::string session = "0d6b4c8e-6f7a-4c1e-9d57-3a0c1e2b4f60";
  EXPECT_FALSE(stopped_session_perch(session)) << "empty <yavery>";
  // Of the session's, only a stopped Self perch counts: not a ready one, a worker, a Psyche,
  // a Spine, nor another session's.
  make_perch(yavery() / "bob", record("bob", "live", session), true);
  make_perch(yavery() / "other", record("other", "live", "1b6b4c8e-6f7a-4c1e-9d57-3a0c1e2b4f60"));
  make_perch(yavery() / "held" / "nested" / "held-w1", record("held-w1", "listener", session));
  make_perch(yavery() / "held" / "nested" / "held-psyche",
             record("held-psyche", "psyche", session));
  make_perch(yavery() / "main-spine", record("main-spine", "spine", session));
  EXPECT_FALSE(stopped_session_perch(session));
  EXPECT_FALSE(stopped_session_perch(""));

  make_perch(yavery() / "alice", record("alice", "live", session));
  auto found = stopped_session_perch(session);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->info.yav_id, "alice");
  EXPECT_EQ(found->dir, yavery() / "alice");
  // The session's commands still own only the ready one.
  EXPECT_EQ(session_perch(session, std::nullopt), "bob");

  // Of two, the one whose record was written last.
  make_perch(yavery() / "carol", record("carol", "listener", session));
  age_path(yavery() / "carol" / "info.json", std::chrono::hours(1));
  EXPECT_EQ(stopped_session_perch(session)->info.yav_id, "alice");
  age_path(yavery() / "alice" / "info.json", std::chrono::hours(2));
  EXPECT_EQ(stopped_session_perch(session)->info.yav_id, "carol");
}

TEST(PerchPredicates, WorkerIdsAndNestedPaths) {
  for (const char* id : {"foo-w1", "bar-w42", "agent-w0", "alpha-psyche-w1", "a-w-w007"}) {
    EXPECT_TRUE(is_worker_perch(id)) << id;
  }
  for (const char* id : {"alpha", "my-widget", "foo-psyche", "w1", "foo-w", "foo-W1", "-w3",
                         "alpha-w1-w", "alpha-w1x"}) {
    EXPECT_FALSE(is_worker_perch(id)) << id;
  }

  struct Case {
    const char* path;
    bool psyche;
    bool worker;
  };
  const Case cases[] = {
      {"/x/yavery/foo/nested/foo-psyche", true, false},
      {"/x/yavery/foo/nested/foo-psyche/", true, false},
      {"/x/yavery/foo/nested/foo-w275", false, true},
      {"/x/yavery/foo/nested/foo-w42", false, true},
      {"/x/yavery/foo-psyche", false, false},
      {"/x/yavery/foo-w275", false, false},
      {"/x/yavery/foo/psyches/foo-psyche", false, false},
      {"/x/yavery/foo/workers/foo-w1", false, false},
      {"nested/foo-psyche", true, false},
      {"foo-psyche", false, false},
      {"/", false, false},
      {"/x/nested/..", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_psyche_perch_path(c.path), c.psyche) << c.path;
    EXPECT_EQ(is_worker_perch_path(c.path), c.worker) << c.path;
  }
}

}  // namespace
}  // namespace yav::home
