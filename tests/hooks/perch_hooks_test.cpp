// The perch lookups of the hooks, worker perches, the idle marker and the blocks a session
// starts with.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/atomic_write.h"
#include "base/json.h"
#include "base/parent_process.h"
#include "base/perch_record.h"
#include "home/layout.h"
#include "home/perches_stamp.h"
#include "hooks/idle_hook.h"
#include "hooks/perch_lookup.h"
#include "hooks/reorientation.h"
#include "hooks/session_resume.h"
#include "hooks/support/env_var.h"
#include "hooks/support/set_file_clock.h"
#include "hooks/support/temp_home.h"
#include "hooks/worker_perch.h"
#include "platform/process.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PerchHooks : public ::testing::Test {
 protected:
  // A perch directory `rel` under yavery holding the given record fields.
  fs::path perch(const std::string& rel, const std::string& id, const std::string& state,
                 const std::string& session = "sid", std::optional<std::uint32_t> parent = {},
                 bool ready = true, const std::string& pid = "\"BUSY\"") {
    const fs::path dir = yavery_ / rel;
    fs::create_directories(dir);
    std::string record = "{\"yav_id\":\"" + id +
                         "\",\"started\":\"s\",\"mode\":\"m\",\"pid\":" + pid +
                         ",\"session_id\":\"" + session + "\",\"state\":\"" + state + "\"";
    if (parent) record += ",\"parent_pid\":" + std::to_string(*parent);
    std::ofstream(dir / "info.json") << record << "}";
    if (ready) std::ofstream(dir / "ready").flush();
    return dir;
  }
  test::TempHome home_;
  fs::path yavery_ = home_.home() / "yavery";
};

TEST_F(PerchHooks, ParentPidLookupFindsOnlyReadySelfPerchesUnderTheirRecordId) {
  perch("a-not-ready", "a", "listener", "s", 77, false);
  perch("b-psyche", "b", "psyche", "s", 77);
  perch("c-spine", "c", "spine", "s", 77);
  perch("d-touch", "d", "touch", "s", 77);
  perch("e/nested/e-w1", "e-w1", "working", "s", 77);
  perch("f-other", "f", "listener", "s", 78);
  perch("g-dir", "g-record", "live", "s", 77);
  auto found = find_perch_by_parent_pid(77u);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "g-record");
  EXPECT_FALSE(find_perch_by_parent_pid(std::nullopt));
  EXPECT_FALSE(find_perch_by_parent_pid(99u));
}

TEST_F(PerchHooks, SessionLookupNeverAnswersOrPatchesAWorkerPerch) {
  const auto claude = base::get_parent_pid();
  ASSERT_TRUE(claude);
  // The worker carries the session id, as workers do; the Self still holds an older one.
  const fs::path worker = perch("p/nested/p-w1", "p-w1", "working", "new-sid", *claude);
  const fs::path flat_worker = perch("q-w2", "q-w2", "working", "new-sid", *claude);
  const fs::path self = perch("p", "p", "listener", "old-sid", *claude);
  const std::string worker_before = slurp(worker / "info.json");

  auto found = find_perch_by_session("new-sid");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "p");
  EXPECT_EQ(base::read_info_file(self / "info.json")->session_id, "new-sid");
  EXPECT_EQ(slurp(worker / "info.json"), worker_before);
  EXPECT_FALSE(fs::exists(yavery_ / "p-w1"));  // never a flat record of the worker's id
  EXPECT_FALSE(patch_session_id(worker, "other"));
  EXPECT_FALSE(patch_session_id(flat_worker, "other"));
  EXPECT_EQ(slurp(worker / "info.json"), worker_before);

  // The cache answers next time, and a record that moved on is not believed.
  EXPECT_NE(slurp(yavery_ / ".session-cache").find("new-sid\tp"), std::string::npos);
  EXPECT_EQ(find_perch_by_session("new-sid")->id, "p");
  ASSERT_TRUE(patch_session_id(self, "third-sid"));
  auto stale = find_perch_by_session("new-sid");
  ASSERT_TRUE(stale);  // found again by the parent process, and repaired
  EXPECT_EQ(base::read_info_file(self / "info.json")->session_id, "new-sid");
  clear_session_cache();
  clear_session_cache();
  EXPECT_FALSE(fs::exists(yavery_ / ".session-cache"));
}

// The look-ups skip records whose text cannot hold what they seek; a record that spells the
// session id or the pid with escapes, or holds them in another form, is still read.
TEST_F(PerchHooks, LookupsFindRecordsHowEverTheirTextSpellsTheValues) {
  const auto claude = base::get_parent_pid();
  ASSERT_TRUE(claude);
  perch("decoy", "decoy", "listener", "other-sid", *claude + 1);
  const fs::path escaped = yavery_ / "escaped";
  fs::create_directories(escaped);
  std::ofstream(escaped / "info.json")
      << R"({"yav_id":"escaped","started":"s","mode":"m","pid":"BUSY",)"
      << R"("session_id":"s-9","state":"listener"})";
  std::ofstream(escaped / "ready").flush();
  auto found = find_perch_by_session("s-9");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "escaped");

  // Found by the Claude Code process above, in a record with spaces around the number.
  const fs::path spaced = yavery_ / "spaced";
  fs::create_directories(spaced);
  std::ofstream(spaced / "info.json")
      << R"({ "yav_id" : "spaced", "started" : "s", "mode" : "m", "pid" : "BUSY", )"
      << R"("session_id" : "old", "state" : "live", "parent_pid" : )" << *claude << " }";
  std::ofstream(spaced / "ready").flush();
  auto by_parent = find_perch_by_session("s-10");
  ASSERT_TRUE(by_parent);
  EXPECT_EQ(by_parent->id, "spaced");
  EXPECT_EQ(base::read_info_file(spaced / "info.json")->session_id, "s-10");
  EXPECT_FALSE(find_perch_by_parent_pid(*claude + 2));
}

// A session found to own no perch is answered without reading the records while the perches
// stand as they did. Writers that bump the stamp are shown in the live tests' table; one that
// does not (an older yav) is still caught when it makes a perch folder, by the time of the
// yavery folder: once that time is old enough to trust, and not noted at all before.
TEST_F(PerchHooks, ASessionWithoutPerchIsLookedForAgainOnceAPerchChanges) {
  // Perches of another Claude Code process (there may be none above the test).
  const std::uint32_t other = base::get_parent_pid().value_or(4000) + 1;
  const auto now = fs::file_time_type::clock::now();
  // The note's lifetime runs on this clock, which stands still however slow the machine.
  const test::SetFileClock clock(std::chrono::system_clock::now());
  const auto age_folders = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(yavery_))
      if (entry.is_directory()) fs::last_write_time(entry.path(), now - std::chrono::seconds(10));
    fs::last_write_time(yavery_, now - std::chrono::seconds(10));
  };
  struct Case {
    const char* what;
    std::function<void()> gain;
  };
  const Case cases[] = {
      {"a new perch, its folder old enough to trust",
       [&] {
         perch("b", "b", "live", "lonely");
         fs::last_write_time(yavery_, now - std::chrono::seconds(5));
       }},
      {"a new perch under a new parent folder",
       [&] {
         perch("d/nested/d-x", "d-x", "live", "lonely");
         fs::last_write_time(yavery_, now - std::chrono::seconds(5));
       }},
      {"a new folder whose record comes after a look while it was young",
       [&] {
         fs::create_directories(yavery_ / "e");
         fs::last_write_time(yavery_, now + std::chrono::hours(1));  // young, however slow we are
         EXPECT_FALSE(find_perch_by_session("lonely", clock));
         perch("e", "e", "live", "lonely");  // the yavery folder's time does not change now
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(yavery_);
    clear_session_cache();
    perch("a", "a", "listener", "other-sid", other);
    perch("c", "c", "listener", "other-sid", other);
    EXPECT_FALSE(find_perch_by_session("lonely", clock));  // makes the stamp file
    age_folders();
    EXPECT_FALSE(find_perch_by_session("lonely", clock));
    // Written in place, which yav never does, a record is not even read: the scan was skipped.
    std::ofstream(yavery_ / "c" / "info.json")
        << R"({"yav_id":"c","started":"s","mode":"m","pid":"BUSY","session_id":"lonely",)"
        << R"("state":"listener"})";
    EXPECT_FALSE(find_perch_by_session("lonely", clock));
    perch("c", "c", "listener", "other-sid", other);
    age_folders();

    c.gain();
    auto found = find_perch_by_session("lonely", clock);
    EXPECT_TRUE(found && found->info.session_id == "lonely");
  }
}

// A record changed without a bump (an older yav, or a writer killed before its bump) is missed
// by the stamp; the note that the session owns no perch answers only for a few seconds, so
// such a perch and its messages are hidden for no longer. A note is never believed from the
// future (a clock set back), and one noted before this rule is not believed at all.
TEST_F(PerchHooks, ANoteOfNoPerchAnswersOnlyForItsLifetime) {
  const std::uint32_t other = base::get_parent_pid().value_or(4000) + 1;
  perch("a", "a", "listener", "other-sid", other);
  const fs::path c = perch("c", "c", "listener", "other-sid", other);
  const std::string record = slurp(c / "info.json");
  const fs::path note = home_.home() / "status" / ".session-no-perch";
  const auto start = std::chrono::system_clock::now() + std::chrono::hours(1);
  test::SetFileClock clock(start);
  // The session is noted without a perch at `start`; then c's record names it, unbumped.
  const auto hide = [&](const std::function<void()>& after_note = [] {}) {
    { std::ofstream(c / "info.json") << record; }
    ASSERT_TRUE(home::bump_perches_stamp());
    fs::remove(yavery_ / ".session-cache");
    clock.set(start);
    EXPECT_FALSE(find_perch_by_session("lonely", clock));
    ASSERT_NE(slurp(note).find("lonely\t"), std::string::npos);
    after_note();
    std::ofstream(c / "info.json")
        << R"({"yav_id":"c","started":"s","mode":"m","pid":"BUSY","session_id":"lonely",)"
        << R"("state":"listener"})";
  };
  struct Case {
    const char* what;
    std::chrono::system_clock::duration after_note;
    bool seen;
  };
  const Case cases[] = {
      {"within the note's lifetime", std::chrono::milliseconds(4999), false},
      {"at its end", std::chrono::seconds(5), true},
      {"long after", std::chrono::hours(2), true},
      {"the clock set back past the note", -std::chrono::seconds(1), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    hide();
    clock.set(start + k.after_note);
    const auto found = find_perch_by_session("lonely", clock);
    EXPECT_EQ(found ? found->id : "", k.seen ? "c" : "");
  }
  // A note without its time, as earlier versions wrote it, is not believed.
  hide([&] {
    const std::string with_time = slurp(note);
    const auto tab = with_time.rfind('\t');
    ASSERT_NE(tab, std::string::npos);
    std::ofstream(note) << with_time.substr(0, tab) << "\n";
  });
  const auto found = find_perch_by_session("lonely", clock);
  EXPECT_TRUE(found && found->id == "c");
}

// Hooks look while records are written: a look taken in the middle of a write never leaves a
// note that hides the perch once its writer is done. Other hooks keep looking for the session
// each writer names next; the perch folders stand from the start and the clock is far ahead,
// so only the stamp tells the looks what changed.
TEST_F(PerchHooks, LooksBesideWritersNeverKeepANoteThatHidesAPerch) {
  constexpr int kPerches = 4;
  constexpr int kRounds = 25;
  const auto session = [](int perch, int round) {
    return "p" + std::to_string(perch) + "-s" + std::to_string(round);
  };
  for (int i = 0; i < kPerches; ++i) {
    perch("p" + std::to_string(i), "p" + std::to_string(i), "listener", session(i, 0));
  }
  const test::SetFileClock clock(std::chrono::system_clock::now() + std::chrono::hours(1));
  std::array<std::atomic<int>, kPerches> written{};
  std::atomic<bool> writing{true};
  std::vector<std::thread> lookers;
  for (int r = 0; r < 3; ++r) {
    lookers.emplace_back([&] {
      while (writing) {
        for (int i = 0; i < kPerches; ++i) {
          (void)find_perch_by_session(session(i, written[i] + 1), clock);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kPerches; ++i) {
    writers.emplace_back([&, i] {
      const fs::path file = home::info_file_at(yavery_ / ("p" + std::to_string(i)));
      for (int k = 1; k <= kRounds; ++k) {
        const std::string id = "p" + std::to_string(i);
        ASSERT_TRUE(home::write_perch_record(
            file, R"({"yav_id":")" + id + R"(","started":"s","mode":"m","pid":"BUSY",)" +
                      R"("session_id":")" + session(i, k) + R"(","state":"listener"})"));
        written[i] = k;
        auto found = find_perch_by_session(session(i, k), clock);
        EXPECT_TRUE(found && found->id == id) << session(i, k);
      }
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  for (auto& t : lookers) t.join();
}

TEST_F(PerchHooks, WorkerPerchesAreNumberedPerParentAndNestedUnderIt) {
  perch("p", "p", "live");
  auto first = spawn_worker_perch("p", std::string("sess-1"), std::string("agent-1"));
  ASSERT_EQ(first, "p-w1");
  const std::string record = slurp(yavery_ / "p/nested/p-w1/info.json");
  EXPECT_EQ(record.substr(record.find("\"mode\"")),
            "\"mode\":\"working\",\"pid\":0,\"session_id\":\"sess-1\",\"state\":\"working\","
            "\"parent_id\":\"p\",\"agent_id\":\"agent-1\"}");
  EXPECT_EQ(record.find("{\"yav_id\":\"p-w1\",\"started\":\""), 0u);
  EXPECT_TRUE(fs::is_directory(yavery_ / "p/nested/p-w1/inbox"));
  EXPECT_EQ(slurp(yavery_ / "p/nested/p-w1/ready"), "");
  EXPECT_EQ(slurp(yavery_ / "p/.working-counter"), "1");
  EXPECT_EQ(spawn_worker_perch("p", std::nullopt, std::nullopt), "p-w2");
  EXPECT_EQ(slurp(yavery_ / "p/nested/p-w2/info.json").find("agent_id"), std::string::npos);
  EXPECT_FALSE(fs::exists(yavery_ / "p-w1"));

  for (auto [counter, next] :
       std::initializer_list<std::pair<const char*, const char*>>{{"7\n", "p-w8"},
                                                                  {" 7 ", "p-w8"},
                                                                  {"+7", "p-w8"},
                                                                  {"-7", "p-w1"},
                                                                  {"abc", "p-w1"},
                                                                  {"", "p-w1"},
                                                                  {"4294967296", "p-w1"}}) {
    std::ofstream(yavery_ / "p/.working-counter") << counter;
    EXPECT_EQ(spawn_worker_perch("p", std::nullopt, std::nullopt), next) << counter;
  }
}

TEST_F(PerchHooks, SubAgentsStartingTogetherNeverShareANumber) {
  perch("p", "p", "live");
  std::vector<std::string> ids(12);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back(
        [&, i] { ids[i] = spawn_worker_perch("p", std::nullopt, std::nullopt).value_or(""); });
  }
  for (auto& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(slurp(yavery_ / "p/.working-counter"), "12");
}

TEST_F(PerchHooks, IdleMarkerOnlyForALiveSelfWithAReadyPsyche) {
  struct Case {
    const char* state;
    const char* session;
    bool psyche_ready;
    bool echo_commune;
    bool marker;
  } cases[] = {
      {"live", "sess-1", true, false, true},      {"live", "sess-1", true, true, false},
      {"listener", "sess-1", true, false, false}, {"live", "", true, false, false},
      {"live", "sess-1", false, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(yavery_);
    perch("alpha", "alpha", c.state, c.session);
    fs::create_directories(yavery_ / "alpha/nested/alpha-psyche");
    if (c.psyche_ready) std::ofstream(yavery_ / "alpha/nested/alpha-psyche/ready").flush();
    test::EnvVar ec("YAV_ECHO_COMMUNE",
                    c.echo_commune ? std::optional<std::string>("1") : std::nullopt);
    write_more_done_sentinel("alpha");
    write_more_done_sentinel("alpha");
    const fs::path marker = yavery_ / "alpha/nested/alpha-psyche/.more-done";
    EXPECT_EQ(fs::exists(marker), c.marker) << c.state << c.session;
    if (c.marker) {
      EXPECT_EQ(fs::file_size(marker), 0u);
    }
    EXPECT_FALSE(fs::exists(yavery_ / "alpha-psyche/.more-done"));
  }
  write_more_done_sentinel("nobody");
}

std::string golden(const char* name) {
  return slurp(fs::path(YAV_SOURCE_DIR) / "tests/hooks/golden" / name);
}

TEST(SessionBlocks, TextsAreByteForByteTheGoldenOnes) {
  // The golden files hold the blocks with "{id}" where the perch id goes.
  struct Case {
    const char* file;
    std::string (*block)(std::string_view);
  } cases[] = {{"active_perch_not_live.txt", non_live_perch_block},
               {"active_perch_live.txt", live_perch_block},
               {"orphan_warning.txt", orphan_warning_block}};
  for (const auto& c : cases) {
    std::string expected = golden(c.file);
    ASSERT_FALSE(expected.empty()) << c.file;
    for (auto at = expected.find("{id}"); at != std::string::npos; at = expected.find("{id}")) {
      expected.replace(at, 4, "p-7_x");
    }
    EXPECT_EQ(c.block("p-7_x"), expected) << c.file;
  }
}

TEST_F(PerchHooks, ResumeBlocksForAttachedPerches) {
  EXPECT_EQ(non_live_perch_block("abcd").size(), 639u);
  EXPECT_EQ(live_perch_block("abcd").size(), 997u);
  EXPECT_EQ(psyche_context_block("x", "line\n\n  \n"),
            "<psyche-context id=\"x\">\nline</psyche-context>\n");

  const auto me = platform::current_pid();
  perch("solo", "solo", "listener", "s", std::nullopt, true, std::to_string(me));
  perch("mine", "mine", "live", "s", 4242, true, "\"BUSY\"");
  perch("theirs", "theirs", "listener", "s", 4343, true, std::to_string(me));
  perch("dead", "dead", "listener", "s", std::nullopt, true, "4000000000");
  perch("x-psyche", "x-psyche", "psyche");
  perch("x-w1", "x-w1", "working");
  perch("x/nested/x-w2", "x-w2", "working");
  const fs::path cwd = fs::current_path();
  fs::current_path(home_.root());
  const std::string text = active_perch_context(
      [](std::string_view id) {
        return std::optional<std::string>("stored of " + std::string(id) + "\n\n");
      },
      4242u);
  fs::current_path(cwd);
  // Blocks come in directory-listing order; exactly these two perches are attached.
  const std::string solo = non_live_perch_block("solo");
  const std::string mine = live_perch_block("mine") +
                           psyche_context_block("mine", "stored of mine") +
                           orphan_warning_block("mine");
  EXPECT_TRUE(text == solo + mine || text == mine + solo) << text;
  const auto ids = base::parse_json(slurp(home_.root() / ".claude/LIVE_AGENT_IDS.json"));
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)["ids"][0]["id"], "mine");
  EXPECT_FALSE(ids->contains("last_used") && !(*ids)["last_used"].get<std::string>().empty());
}

TEST(Reorientation, EchoCommuneRequestOnlyForUuidShapedIds) {
  EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
            "forward_to_self=true source=clear");
  EXPECT_TRUE(is_claude_uuid_shape("ABCDEF12-3456-7890-ABCD-EF0123456789"));
  EXPECT_TRUE(is_claude_uuid_shape("00000000-0000-0000-0000-000000000000"));
  for (const char* bad :
       {"", "12345678-1234-1234-1234-12345678901", "12345678-1234-1234-1234-1234567890123",
        "12345678X1234-1234-1234-123456789012", "ZZZZZZZZ-1234-1234-1234-123456789012",
        "12345678-1234-1234-1234-12345678901G", "not-a-uuid", "../etc/passwd"}) {
    EXPECT_FALSE(build_fire_echo_commune_body(bad, "compact")) << bad;
  }
  testing::internal::CaptureStderr();
  dispatch_fire_echo_commune("self", "../etc/passwd", "clear");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[FIRE-EC] malformed prior_session, skipping\n");
}

TEST(Reorientation, AutoPickGate) {
  const AutoPickEnvSnapshot clean{};
  const AutoPickSourceInput startup{"startup", std::nullopt};
  EXPECT_TRUE(should_emit_auto_pick(clean, startup, false));
  EXPECT_FALSE(should_emit_auto_pick(clean, startup, true));
  for (const char* source : {"clear", "compact", "resume", "", "STARTUP"}) {
    EXPECT_FALSE(should_emit_auto_pick(clean, {source, std::nullopt}, false)) << source;
  }
  EXPECT_FALSE(should_emit_auto_pick(clean, {std::nullopt, std::nullopt}, false));
  EXPECT_FALSE(should_emit_auto_pick(clean, {"startup", "psyche"}, false));
  for (int flag = 0; flag < 5; ++flag) {
    AutoPickEnvSnapshot env{};
    bool* flags[] = {&env.handoff_child, &env.trampoline_guard, &env.echo_commune, &env.skip_resume,
                     &env.team_name};
    *flags[flag] = true;
    EXPECT_FALSE(should_emit_auto_pick(env, startup, false)) << flag;
  }
  auto parsed = parse_auto_pick_source_input(R"({"source":"startup","agent_type":"psyche"})");
  EXPECT_EQ(parsed.source, "startup");
  EXPECT_EQ(parsed.agent_type, "psyche");
  EXPECT_FALSE(parse_auto_pick_source_input("not json").source);
  EXPECT_EQ(auto_pick_block("{}"), "<qvl-live-auto-pick>\n{}\n</qvl-live-auto-pick>");
}

}  // namespace
}  // namespace yav::hooks
