/*
 * Tests the live Spine and the checks it runs on recorded pids. It covers parsing PSYCHE_DEAD
 * notices, deriving the Spine and Touch ids of a pair, and deciding whether a pid is this home's
 * own process in a given role and id. It also covers finding a running Spine, choosing which dead
 * psyches to revive, naming ended clients, and judging a Self's liveness. SpineWatch writes
 * info.json records, ready markers and wrapper pid files into a temporary home. Supervisors adds
 * StandIn processes under chosen names, arguments and homes, so every pid check meets a real
 * process.
 */
#include "live/spine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/perch_record.h"
#include "home/support/perch_tree.h"
#include "hooks/support/temp_home.h"
#include "home/own_process.h"
#include "live/support/stand_in.h"
#include "platform/process.h"

namespace yav::live {
namespace {

using home::OwnRole;

namespace fs = std::filesystem;

// The marker needs a space after the colon, then any further blanks. Blanks are trimmed and the id
// ends at a newline or "<". An empty id, a second word or a slash yields none, and the marker may
// sit mid-text.
TEST(PsycheDeadNotice, ParserTable) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
      {"PSYCHE_DEAD: foo\nother content", "foo"},
      {R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: alpha-psyche</EVENT>)", "alpha-psyche"},
      {"PSYCHE_DEAD: ", std::nullopt},
      {R"(<EVENT type="msg" from="touch-x">hello world</EVENT>)", std::nullopt},
      {"PSYCHE_DEAD: a b", std::nullopt},
      {"PSYCHE_DEAD:   alpha  ", "alpha"},
      {"PSYCHE_DEAD:alpha", std::nullopt},
      {"PSYCHE_DEAD: a/b PSYCHE_DEAD: good", std::nullopt},  // only the first marker counts
      {"x PSYCHE_DEAD: under_score-1", "under_score-1"},
  };
  for (const Case& c : cases) {
    auto got = extract_psyche_dead_id(c.text);
    // got is rebuilt as an optional string so one comparison covers found and none alike. The text
    // is printed when a case fails.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.id) << c.text;
  }
}

// A plain id gains "-spine" and "-touch". An id already ending in "-spine" is not suffixed again,
// so "main" and "main-spine" give the same pair.
TEST(SpinePair, IdsOfThePair) {
  EXPECT_EQ(spine_pair_for("main")->spine_id, "main-spine");
  EXPECT_EQ(spine_pair_for("main")->touch_id, "main-touch");
  EXPECT_EQ(spine_pair_for("main-spine")->spine_id, "main-spine");
  EXPECT_EQ(spine_pair_for("main-spine")->touch_id, "main-touch");
  EXPECT_FALSE(spine_pair_for("a/b"));
}

// A pid that named a process which has ended.
std::uint32_t dead_pid() {
  return yav::testing::reaped_child_pid();
}

// Writes perch records under the temporary home's yavery folder, the layout the Spine scans read.
class SpineWatch : public ::testing::Test {
 protected:
  fs::path yavery() const { return home_.home() / "yavery"; }
  // The listener pid is always dead_pid(), so only claude_pid and the ready marker decide whether
  // the Self counts as alive.
  void self(const std::string& id, bool ready, std::optional<std::uint32_t> claude_pid) {
    fs::create_directories(yavery() / id);
    auto info = base::InfoJson::make(id, "live", dead_pid(), "sess", base::PerchState::Live,
                                     claude_pid, std::nullopt);
    std::ofstream(yavery() / id / "info.json") << base::write_info_json(info);
    // The ready file is created empty; only its presence matters.
    if (ready) std::ofstream(yavery() / id / "ready").flush();
  }
  // Writes status/.psyche-wrapper-<id>.pid. A Self whose pid file is missing is treated as signed
  // off, not dead.
  void pid_file(const std::string& id, std::uint32_t pid) {
    fs::create_directories(home_.home() / "status");
    std::ofstream(home_.home() / "status" / (".psyche-wrapper-" + id + ".pid")) << pid;
  }
  test::TempHome home_;
};

// Stand-ins for the processes a pid from a record may name.
class Supervisors : public SpineWatch {
 protected:
  // The folder where StandIn copies the idle program under each requested name.
  fs::path links() const { return home_.root() / "bin"; }
  fs::path other_home() const { return home_.root() / "other-home"; }
  std::unique_ptr<testing::StandIn> start(const std::string& name, std::vector<std::string> args,
                                          bool in_other_home = false, bool ignore_term = false) {
    fs::create_directories(home_.home());
    fs::create_directories(other_home());
    // The home is left empty here, keeping this test's own home unless in_other_home overrides it.
    testing::StandIn::Options o{name, std::move(args), std::nullopt, ignore_term};
    if (in_other_home) o.home = other_home();
    return std::make_unique<testing::StandIn>(links(), o);
  }
  std::unique_ptr<testing::StandIn> own(std::vector<std::string> args, bool in_other_home = false) {
    return start(testing::own_program_name(), std::move(args), in_other_home);
  }
  // A ready Spine-state record naming any pid, used to see whether find_running_spine believes it.
  void spine_record(const std::string& id, std::uint32_t pid) {
    fs::create_directories(yavery() / id);
    auto info = base::InfoJson::make(id, "listen", pid, "s", base::PerchState::Spine, std::nullopt,
                                     std::nullopt);
    std::ofstream(yavery() / id / "info.json") << base::write_info_json(info);
    std::ofstream(yavery() / id / "ready").flush();
  }
};

// A pid is believed only for this program, in the role and id asked, serving this home.
TEST_F(Supervisors, WhichPidsAreThisHomesOwn) {
  auto sleep = start("sleep", {"1000"});
  auto sleep_as_spine = start("sleep", {"_spine-wrapper", "x-spine", "x-touch"});
  auto term_ignoring = start("stubborn", {"_spine-wrapper", "x-spine", "x-touch"}, false, true);
  auto other_home_spine = own({"_spine-wrapper", "x-spine", "x-touch"}, true);
  auto spine = own({"_spine-wrapper", "x-spine", "x-touch"});
  auto touch = own({"_touch-wrapper", "x-spine", "x-touch"});
  // The arguments follow the order wrapper_arguments builds: id, 1200, 1, session name, 0.
  auto wrapper = own({"_psyche-wrapper", "alice", "1200", "1", "alice-psyche-1-00-00", "0"});
  // Windows cannot examine a folder named with a trailing separator.
  testing::StandIn slash_home(links(), {testing::own_program_name(),
                                        {"_spine-wrapper", "z-spine", "z-touch"},
                                        home_.home() / "",
                                        false});
  // This process runs under the program's name, but its command line carries no role words.
  const std::uint32_t me = platform::current_pid();
  struct Case {
    const char* what;
    std::uint32_t pid;
    OwnRole role;
    const char* id;
    bool own;
  } cases[] = {
      {"an unrelated sleep", sleep->pid(), OwnRole::Spine, "x-spine", false},
      {"another program with the words", sleep_as_spine->pid(), OwnRole::Spine, "x-spine", false},
      {"a TERM-ignoring other program", term_ignoring->pid(), OwnRole::Spine, "x-spine", false},
      {"another home's Spine", other_home_spine->pid(), OwnRole::Spine, "x-spine", false},
      {"this home's Spine", spine->pid(), OwnRole::Spine, "x-spine", true},
      {"the Spine of another id", spine->pid(), OwnRole::Spine, "y-spine", false},
      {"the Spine asked for as Touch", spine->pid(), OwnRole::Touch, "x-touch", false},
      {"this home's Touch, by its own id", touch->pid(), OwnRole::Touch, "x-touch", true},
      {"the Touch by the Spine's id", touch->pid(), OwnRole::Touch, "x-spine", false},
      {"this home's wrapper", wrapper->pid(), OwnRole::PsycheWrapper, "alice", true},
      {"this home's Spine, the home named with a trailing separator", slash_home.pid(),
       OwnRole::Spine, "z-spine", true},
      {"the wrapper of another Self", wrapper->pid(), OwnRole::PsycheWrapper, "bob", false},
      {"a pid that has ended", dead_pid(), OwnRole::Spine, "x-spine", false},
      {"this very process", me, OwnRole::PsycheWrapper, "alice", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_process(c.pid, c.role, c.id), c.own) << c.what;
  // Only spine matches: other_home_spine has the same words under another home, and sleep_as_spine
  // is another program.
  EXPECT_EQ(own_processes(OwnRole::Spine, "x-spine"), (std::vector<std::uint32_t>{spine->pid()}));
  EXPECT_TRUE(sleep->running() && term_ignoring->running());
}

// A Spine record is believed only when its pid is this home's Spine of that id.
TEST_F(Supervisors, AStaleOrCraftedSpineRecordIsNoRunningSpine) {
  auto sleep = start("sleep", {"1000"});
  auto other_home_spine = own({"_spine-wrapper", "x-spine", "x-touch"}, true);
  auto spine = own({"_spine-wrapper", "x-spine", "x-touch"});
  // Each bad pid overwrites the same record in turn, and none of them yields a Spine.
  for (std::uint32_t pid : {sleep->pid(), other_home_spine->pid(), dead_pid()}) {
    spine_record("x-spine", pid);
    EXPECT_FALSE(find_running_spine()) << pid;
  }
  spine_record("x-spine", spine->pid());
  auto found = find_running_spine();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "x-spine");
  EXPECT_EQ(found->pid, spine->pid());
  // Then a start finds it and starts nothing.
  const SpineStart again = ensure_spine("main");
  EXPECT_EQ(again.kind, SpineStart::Kind::Running);
  EXPECT_EQ(again.pid, spine->pid());
}

TEST_F(Supervisors, OnlyAPsycheWithoutItsOwnRunningWrapperIsReportedAndRevived) {
  const auto me = platform::current_pid();
  auto running = own({"_psyche-wrapper", "running", "1200", "1", "n", "0"});
  auto sleep = start("sleep", {"1000"});
  auto other_home = own({"_psyche-wrapper", "otherhome", "1200", "1", "n", "0"}, true);
  // me stands in as each Self's Claude Code process, so only its pid file decides the outcome,
  // except for selfgone and notready.
  self("crashed", true, me);
  pid_file("crashed", dead_pid());
  self("running", true, me);
  pid_file("running", running->pid());
  self("reused", true, me);  // its wrapper's pid now names an unrelated process
  pid_file("reused", sleep->pid());
  self("otherhome", true, me);  // the pid names another home's wrapper of the same id
  pid_file("otherhome", other_home->pid());
  self("selfgone", true, dead_pid());  // its Claude Code process ended
  pid_file("selfgone", dead_pid());
  self("notready", false, me);
  pid_file("notready", dead_pid());
  self("signedoff", true, me);  // no pid file: ended by sign-off

  std::vector<std::string> dead;
  for (const auto& d : scan_dead_psyches()) dead.push_back(d.self_id);
  std::sort(dead.begin(), dead.end());
  // Sorted because the scan order is not relied on. selfgone, notready, signedoff and running are
  // left out.
  EXPECT_EQ(dead, (std::vector<std::string>{"crashed", "otherhome", "reused"}));

  std::vector<std::string> revived;
  // Records each requested id and reports success, so no real revive runs.
  auto revive = [&](std::string_view id) -> tl::expected<void, std::string> {
    revived.emplace_back(id);
    return {};
  };
  for (const char* id :
       {"crashed", "running", "reused", "otherhome", "selfgone", "notready", "signedoff"}) {
    // The notice names "<id>-psyche", and the Self id is found by dropping that suffix.
    handle_spine_message(
        std::string("<EVENT type=\"msg\" from=\"m-touch\">PSYCHE_DEAD: ") + id + "-psyche</EVENT>",
        revive);
  }
  // The same three Selves that the scan reported, in the order their notices came.
  EXPECT_EQ(revived, (std::vector<std::string>{"crashed", "reused", "otherhome"}));
  // Without the -psyche suffix the notice names no psyche, so nothing is revived.
  EXPECT_EQ(handle_spine_message("PSYCHE_DEAD: crashed", revive), std::nullopt);  // no -psyche
  EXPECT_EQ(handle_spine_message("hello", revive), std::nullopt);
  std::string why;
  // A failing revive returns none and writes the error, prefixed with "`live revive` failed: ",
  // into why.
  EXPECT_EQ(handle_spine_message(
                "PSYCHE_DEAD: crashed-psyche",
                [](std::string_view) -> tl::expected<void, std::string> {
                  return tl::unexpected(std::string("it exited with status 1: no such file"));
                },
                &why),
            std::nullopt);
  EXPECT_EQ(why, "`live revive` failed: it exited with status 1: no such file");
  // Nothing was signalled on the way.
  EXPECT_TRUE(sleep->running() && other_home->running() && running->running());
}

// A wrapper of this home without a pid file (a hand-off successor, a start under way) holds a
// revive back; another home's wrapper of an agent of the same id does not.
TEST_F(Supervisors, OnlyAWrapperOfThisHomeHoldsARevive) {
  self("crashed", true, platform::current_pid());
  pid_file("crashed", dead_pid());
  std::vector<std::string> revived;
  auto revive = [&](std::string_view id) -> tl::expected<void, std::string> {
    revived.emplace_back(id);
    return {};
  };
  {
    // A wrapper of the same id under another home does not hold the revive, so "crashed" is
    // returned as revived.
    auto other = own({"_psyche-wrapper", "crashed"}, true);
    EXPECT_EQ(handle_spine_message("PSYCHE_DEAD: crashed-psyche", revive), "crashed");
  }
  {
    // Our own wrapper, even without a pid file, holds the revive back and says why.
    auto ours = own({"_psyche-wrapper", "crashed"});
    std::string why;
    EXPECT_EQ(handle_spine_message("PSYCHE_DEAD: crashed-psyche", revive, &why), std::nullopt);
    EXPECT_EQ(why, "another wrapper of it runs");
  }
  // Only the first block revived anything.
  EXPECT_EQ(revived, (std::vector<std::string>{"crashed"}));
}

// The process a live record names is called a Claude Code process only when it was one; any
// other is the process that started the Self, by the program it ran while the Touch saw it.
TEST_F(Supervisors, AnEndedOwnerIsNamedForWhatItWas) {
  auto shell = start("bash", {});
  auto client = start("claude", {});
  const std::string shell_name = platform::read_process(shell->pid()).value().name;
  const std::uint32_t shell_pid = shell->pid();
  const std::uint32_t client_pid = client->pid();
  const std::uint32_t never_seen = dead_pid();
  self("a", true, shell_pid);
  self("b", true, client_pid);
  self("c", true, never_seen);

  // programs carries names seen running across scans, so a later scan can name an owner that has
  // since ended.
  ClientPrograms programs;
  // While bash and claude run, only c has ended. Its program name is empty because it was never
  // seen.
  EXPECT_EQ(scan_ended_clients(&programs),
            (std::vector<EndedClient>{{"c", "sess", never_seen, ""}}));
  shell->end();
  client->end();
  const auto ended = scan_ended_clients(&programs);
  ASSERT_EQ(ended.size(), 3u);
  std::vector<std::string> lines;
  // 2 is the perch count printed as "(2 perch(es))".
  for (const auto& gone : ended) lines.push_back(ended_client_line(gone, 2));
  std::sort(lines.begin(), lines.end());
  // b is called a Claude Code process because its program was claude. a is named by the program
  // seen earlier, and c carries no program name.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "the Claude Code process of b (pid " + std::to_string(client_pid) +
                           ") ended without its SessionEnd hook; ended its session sess (2 "
                           "perch(es))",
                       "the process that started a (pid " + std::to_string(shell_pid) + ", " +
                           shell_name + ") ended; ended its session sess (2 perch(es))",
                       "the process that started c (pid " + std::to_string(never_seen) +
                           ") ended; ended its session sess (2 perch(es))"}));
}

TEST_F(SpineWatch, SelfLivenessFollowsTheOrphanRule) {
  const auto me = platform::current_pid();
  self("a", true, me);
  // Alive when ready and its Claude Code pid runs. b fails on a dead pid, c for lack of the ready
  // marker.
  EXPECT_TRUE(self_is_alive("a"));
  self("b", true, dead_pid());
  EXPECT_FALSE(self_is_alive("b"));
  self("c", false, me);
  EXPECT_FALSE(self_is_alive("c"));
  // No Claude Code process on record (as under wine): alive, whatever its listener does.
  self("d", true, std::nullopt);
  EXPECT_TRUE(self_is_alive("d"));
  // Live records alone are no Spine record, so no Spine is found.
  EXPECT_FALSE(find_running_spine());
}

}  // namespace
}  // namespace yav::live
