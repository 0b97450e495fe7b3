#include "live/spine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/perch_record.h"
#include "hooks/support/temp_home.h"
#include "platform/process.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;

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
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.id) << c.text;
  }
}

TEST(SpinePair, IdsOfThePair) {
  EXPECT_EQ(spine_pair_for("main")->spine_id, "main-spine");
  EXPECT_EQ(spine_pair_for("main")->touch_id, "main-touch");
  EXPECT_EQ(spine_pair_for("main-spine")->spine_id, "main-spine");
  EXPECT_EQ(spine_pair_for("main-spine")->touch_id, "main-touch");
  EXPECT_FALSE(spine_pair_for("a/b"));
}

// A pid that named a process which has ended.
std::uint32_t dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

class SpineWatch : public ::testing::Test {
 protected:
  fs::path yavery() const { return home_.home() / "yavery"; }
  void self(const std::string& id, bool ready, std::optional<std::uint32_t> claude_pid) {
    fs::create_directories(yavery() / id);
    auto info = base::InfoJson::make(id, "live", dead_pid(), "sess", base::PerchState::Live,
                                     claude_pid, std::nullopt);
    std::ofstream(yavery() / id / "info.json") << base::write_info_json(info);
    if (ready) std::ofstream(yavery() / id / "ready").flush();
  }
  void pid_file(const std::string& id, std::uint32_t pid) {
    fs::create_directories(home_.home() / "status");
    std::ofstream(home_.home() / "status" / (".psyche-wrapper-" + id + ".pid")) << pid;
  }
  test::TempHome home_;
};

TEST_F(SpineWatch, OnlyADeadWrapperOfALiveSelfIsReportedAndRevived) {
  const auto me = static_cast<std::uint32_t>(getpid());
  self("crashed", true, me);
  pid_file("crashed", dead_pid());
  self("running", true, me);
  pid_file("running", me);
  self("selfgone", true, dead_pid());  // its Claude Code process ended
  pid_file("selfgone", dead_pid());
  self("notready", false, me);
  pid_file("notready", dead_pid());
  self("signedoff", true, me);  // no pid file: ended by sign-off

  const auto dead = scan_dead_psyches();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].self_id, "crashed");

  std::vector<std::string> revived;
  auto revive = [&](std::string_view id) {
    revived.emplace_back(id);
    return true;
  };
  for (const char* id : {"crashed", "running", "selfgone", "notready", "signedoff"}) {
    handle_spine_message(
        std::string("<EVENT type=\"msg\" from=\"m-touch\">PSYCHE_DEAD: ") + id + "-psyche</EVENT>",
        revive);
  }
  EXPECT_EQ(revived, (std::vector<std::string>{"crashed"}));
  EXPECT_EQ(handle_spine_message("PSYCHE_DEAD: crashed", revive), std::nullopt);  // no -psyche
  EXPECT_EQ(handle_spine_message("hello", revive), std::nullopt);
  EXPECT_EQ(
      handle_spine_message("PSYCHE_DEAD: crashed-psyche", [](std::string_view) { return false; }),
      std::nullopt);
}

// A process running as `_psyche-wrapper crashed` holds a revive back only when it serves this
// home: another home's agent of the same id is another agent.
TEST_F(SpineWatch, OnlyAWrapperOfThisHomeHoldsARevive) {
  self("crashed", true, static_cast<std::uint32_t>(getpid()));
  pid_file("crashed", dead_pid());
  auto start_wrapper_of = [](const fs::path& home) {
    fs::create_directories(home);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("QVL_HOME", home.c_str(), 1);
      execl(YAV_FAKES_DIR "/idle", "idle", "_psyche-wrapper", "crashed", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 5000; ++i) {
      auto args = platform::read_command_line(static_cast<std::uint32_t>(pid));
      if (args && args->size() == 3 && (*args)[1] == "_psyche-wrapper") break;
      usleep(2000);
    }
    return pid;
  };
  auto end = [](pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  };
  std::vector<std::string> revived;
  auto revive = [&](std::string_view id) {
    revived.emplace_back(id);
    return true;
  };

  const pid_t other = start_wrapper_of(home_.home().parent_path() / "other-home");
  EXPECT_EQ(handle_spine_message("PSYCHE_DEAD: crashed-psyche", revive), "crashed");
  end(other);

  const pid_t ours = start_wrapper_of(home_.home());
  std::string why;
  EXPECT_EQ(handle_spine_message("PSYCHE_DEAD: crashed-psyche", revive, &why), std::nullopt);
  EXPECT_EQ(why, "another wrapper of it runs");
  end(ours);
  EXPECT_EQ(revived, (std::vector<std::string>{"crashed"}));
}

TEST_F(SpineWatch, SelfLivenessFollowsTheOrphanRule) {
  const auto me = static_cast<std::uint32_t>(getpid());
  self("a", true, me);
  EXPECT_TRUE(self_is_alive("a"));
  self("b", true, dead_pid());
  EXPECT_FALSE(self_is_alive("b"));
  self("c", false, me);
  EXPECT_FALSE(self_is_alive("c"));
  self("d", true, std::nullopt);  // only its listener's pid, which is dead
  EXPECT_FALSE(self_is_alive("d"));
  EXPECT_FALSE(find_running_spine());
}

}  // namespace
}  // namespace yav::live
