/*
 * Checks how the home layout finds the qvl home from the environment, creates its fixed top
 * folders when a getter is called, composes per-id paths without creating them, and refuses names
 * and links that would carry a path out of its folder. Most tests use the LayoutTest fixture's
 * home_, scratch_ and env_, and change variables through env_ between calls, so each getter must
 * read the environment afresh on every call. The stop cases run as death tests, each expecting
 * exit code 1 and a fixed message prefix.
 */
#include "home/layout.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/support/scratch.h"
#include "home/support/layout_fixture.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::EnvGuard;
using yav::testing::ScratchDir;
using yav::testing::spit;

using yav::testing::LayoutTest;

// The order traced here: a set QVL_HOME wins. An empty QVL_HOME counts as unset, so LOCALAPPDATA
// gives L/qvl. After that, USERPROFILE gives U/AppData/Local/qvl, and HOME, last, gives
// H/.local/share/qvl.
TEST_F(LayoutTest, HomeComesFromTheEnvironmentInOrder) {
  EXPECT_EQ(qvl_home(), home_);
  EXPECT_TRUE(fs::is_directory(home_));

  env_.set("QVL_HOME", "");
  env_.set("LOCALAPPDATA", (scratch_ / "L").string());
  EXPECT_EQ(qvl_home(), scratch_ / "L" / "qvl");
  // The home is created on the LOCALAPPDATA route as well, not only when QVL_HOME names it.
  EXPECT_TRUE(fs::is_directory(scratch_ / "L" / "qvl"));

  env_.unset("QVL_HOME");
  env_.set("LOCALAPPDATA", "");
  env_.set("USERPROFILE", (scratch_ / "U").string());
  EXPECT_EQ(qvl_home(), scratch_ / "U" / "AppData" / "Local" / "qvl");

  env_.unset("USERPROFILE");
  env_.set("HOME", (scratch_ / "H").string());
  EXPECT_EQ(qvl_home(), scratch_ / "H" / ".local" / "share" / "qvl");
}

TEST_F(LayoutTest, GettersCreateTheirDirectories) {
  // Each getter is held as a plain function pointer, so every entry must take no arguments and
  // return a path.
  struct Case {
    fs::path (*getter)();
    fs::path want;
  };
  // psyche_dir and tracked_root both name psyches/tracked.
  const Case cases[] = {
      {bin_dir, home_ / "bin"},
      {yavery_dir, home_ / "yavery"},
      {psyche_dir, home_ / "psyches" / "tracked"},
      {tracked_root, home_ / "psyches" / "tracked"},
      {status_dir, home_ / "status"},
      {pulse_dir, home_ / "pulses"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.getter(), c.want);
    EXPECT_TRUE(fs::is_directory(c.want)) << c.want;
  }
}

// Composers only join names onto the layout. The id-taking ones can refuse a name, so they are
// read with value(), while the _at forms take a folder already chosen and are compared as plain
// paths. The final loop proves that no perch, seed, agents or projects folder was made.
TEST_F(LayoutTest, ComposersCreateNothingOfTheirOwn) {
  const fs::path yavery = home_ / "yavery", tracked = home_ / "psyches" / "tracked";
  EXPECT_EQ(perch_dir("alpha").value(), yavery / "alpha");
  EXPECT_EQ(nested_perch_dir("foo", "foo-psyche").value(),
            yavery / "foo" / "nested" / "foo-psyche");
  EXPECT_EQ(last_commune_epoch_path("alpha").value(), yavery / "alpha" / ".last-commune-epoch");
  // The flat forms agree with the _at forms on yavery/<id> whatever the id's suffix, so a -psyche
  // or -w1 id is not nested by these calls.
  for (const char* id : {"alpha", "alpha-psyche", "alpha-w1"}) {
    const fs::path flat = yavery / id;
    EXPECT_EQ(info_file(id).value(), info_file_at(flat));
    EXPECT_EQ(ready_file(id).value(), ready_file_at(flat));
    EXPECT_EQ(inbox_dir(id).value(), inbox_dir_at(flat));
  }
  // An _at form works on any folder it is given, nested or not, and needs no home.
  EXPECT_EQ(inbox_dir_at("/x/yavery/foo/nested/foo-w1"),
            fs::path("/x/yavery/foo/nested/foo-w1/inbox"));
  EXPECT_EQ(info_file_at("/p"), fs::path("/p/info.json"));
  EXPECT_EQ(ready_file_at("/p"), fs::path("/p/ready"));

  EXPECT_EQ(seed_path(), tracked / "seed");
  EXPECT_EQ(agent_worktree_path("alpha").value(), tracked / "agents" / "alpha");
  EXPECT_EQ(project_worktree_path("my_tool").value(), tracked / "projects" / "my_tool");
  EXPECT_EQ(tracked_agent_info_path("fresh").value(), tracked / "agents" / "fresh" / "info.json");
  // The number goes into the file name unchanged: 1713600000 gives echo-input-1713600000.jsonl.
  EXPECT_EQ(echo_input_path(1713600000), tracked / "echo-input-1713600000.jsonl");
  // Agent branches take the prefix a- and project branches p-, with the name kept as given.
  EXPECT_EQ(agent_branch("alpha"), "a-alpha");
  EXPECT_EQ(project_branch("my_tool"), "p-my_tool");
  EXPECT_EQ(project_branch("foo"), "p-foo");

  for (const fs::path& p : {yavery / "alpha", yavery / "foo", tracked / "seed", tracked / "agents",
                            tracked / "projects"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

// A link in the home directory would carry what yav creates or deletes outside it.
TEST_F(LayoutTest, PerchDirectoriesThatAreLinksAreRefused) {
  // Three shapes of link are planted. alice is itself a link, bob is a real folder whose nested
  // folder is a link, and carol's nested/carol-w1 is a link while carol-w2 is not there at all.
  const fs::path yavery = yavery_dir(), outside = scratch_ / "outside";
  fs::create_directories(outside / "nested" / "b-w1");
  fs::create_directory_symlink(outside, yavery / "alice");
  fs::create_directories(yavery / "bob");
  fs::create_directory_symlink(outside / "nested", yavery / "bob" / "nested");
  fs::create_directories(yavery / "carol" / "nested");
  fs::create_directory_symlink(outside, yavery / "carol" / "nested" / "carol-w1");

  // A perch that is a link is refused with an error marked is_link whose message names a symbolic
  // link. info_file runs the same check, and any nested perch under a linked flat perch is refused
  // too.
  auto flat = perch_dir("alice");
  ASSERT_FALSE(flat);
  EXPECT_TRUE(flat.error().is_link);
  EXPECT_NE(flat.error().message().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(info_file("alice"));
  EXPECT_FALSE(nested_perch_dir("alice", "alice-w1"));
  EXPECT_FALSE(nested_perch_dir("bob", "b-w1"));
  EXPECT_FALSE(nested_perch_dir("carol", "carol-w1"));
  // Only the linked entry itself is refused. carol-w2 beside the linked carol-w1 still composes,
  // and so does bob, whose only link is below the flat perch.
  EXPECT_TRUE(nested_perch_dir("carol", "carol-w2"));
  EXPECT_TRUE(perch_dir("bob"));
}

// A home reached through a link (a linked /home, or QVL_HOME naming one), or with a top
// folder kept elsewhere, is handed out by its real path, so no database path holds a link.
TEST_F(LayoutTest, LinksToTheHomeAndItsTopFoldersAreResolved) {
  fs::create_directories(scratch_ / "real");
  fs::create_directory_symlink(scratch_ / "real", scratch_ / "link");
  // QVL_HOME is spelled through the link, and every path handed out uses the resolved real/q
  // instead.
  env_.set("QVL_HOME", (scratch_ / "link" / "q").string());
  const fs::path real = scratch_ / "real" / "q";
  EXPECT_EQ(qvl_home(), real);
  EXPECT_EQ(yavery_dir(), real / "yavery");
  EXPECT_EQ(perch_dir("alpha").value(), real / "yavery" / "alpha");

  // Top folders kept elsewhere are followed, the history store's two included.
  for (const char* folder : {"yavery", "status", "psyches"}) {
    fs::create_directories(scratch_ / "kept" / folder);
    fs::remove_all(real / folder);
    fs::create_directory_symlink(scratch_ / "kept" / folder, real / folder);
  }
  // tracked is linked a second level down, inside the kept psyches folder, so tracked_root must
  // follow both links.
  fs::create_directories(scratch_ / "kept" / "tracked");
  fs::create_directory_symlink(scratch_ / "kept" / "tracked",
                               scratch_ / "kept" / "psyches" / "tracked");
  EXPECT_EQ(yavery_dir(), scratch_ / "kept" / "yavery");
  EXPECT_EQ(status_dir(), scratch_ / "kept" / "status");
  EXPECT_EQ(tracked_root(), scratch_ / "kept" / "tracked");
  EXPECT_EQ(nested_perch_dir("a", "a-psyche").value(),
            scratch_ / "kept" / "yavery" / "a" / "nested" / "a-psyche");
  EXPECT_EQ(agent_worktree_path("a").value(), scratch_ / "kept" / "tracked" / "agents" / "a");

  // Below the top folders a link is still no perch.
  fs::create_directory_symlink(scratch_ / "real", scratch_ / "kept" / "yavery" / "bob");
  EXPECT_FALSE(perch_dir("bob"));
}

// No id or name may lead a composed path out of its folder.
TEST_F(LayoutTest, ComposersRefuseUnsafeNames) {
  // Each entry breaks a different rule: empty, a dot name, a separator of either kind, an absolute
  // path, an embedded NUL (built with an explicit length so the string keeps it), a space, and a
  // dot inside a name.
  const std::string bad[] = {
      "",    ".",  "..", "../x", "../../etc", "a/b", "/abs", "a\\b", std::string("a\0b", 3),
      "a b", "a.b"};
  // Every composer must refuse before it looks up the home, since the test ends by checking that
  // home_ was never created.
  for (const auto& name : bad) {
    EXPECT_FALSE(perch_dir(name)) << name;
    EXPECT_FALSE(info_file(name)) << name;
    EXPECT_FALSE(ready_file(name)) << name;
    EXPECT_FALSE(inbox_dir(name)) << name;
    EXPECT_FALSE(nested_perch_dir(name, "ok")) << name;
    EXPECT_FALSE(nested_perch_dir("ok", name)) << name;
    EXPECT_FALSE(last_commune_epoch_path(name)) << name;
    EXPECT_FALSE(agent_worktree_path(name)) << name;
    EXPECT_FALSE(project_worktree_path(name)) << name;
    // The error carries the refused name itself, compared byte for byte with the NUL included.
    auto refused = tracked_agent_info_path(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().name, name);
  }
  // Refused before anything is created.
  EXPECT_FALSE(fs::exists(home_));
}

// The fake clock pins the wall time at 1713600000 s plus 123 ns. The id is nanoseconds since the
// epoch, 1713600000 × 10^9 + 123 = 1713600000000000123, followed by a dash and this process's pid.
TEST_F(LayoutTest, SessionIdIsNanosecondsAndPid) {
  platform::FakeWallClock clock(std::chrono::system_clock::time_point(
      std::chrono::seconds(1713600000) + std::chrono::nanoseconds(123)));
  EXPECT_EQ(generate_session_id(), fmt::format("1713600000000000123-{}", platform::current_pid()));
}

TEST(ForwardSlash, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"(\\?\C:\Users\alpha\.claude\alpha-commune.md)", "C:/Users/alpha/.claude/alpha-commune.md"},
      {R"(C:\Users\alpha\.claude\alpha.md)", "C:/Users/alpha/.claude/alpha.md"},
      {"/home/user/.claude/alpha.md", "/home/user/.claude/alpha.md"},
      {R"(\\?\UNC\server\share\x)", "UNC/server/share/x"},
      {R"(\\server\share\x)", "//server/share/x"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_forward_slash(platform::path_from_utf8(c.in)), c.out) << c.in;
  }
}

TEST(EncodeProjectPath, EveryOtherCharacterBecomesOneDash) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"(C:\Users\alpha\Documents\projects\my_tool)", "C--Users-alpha-Documents-projects-my-tool"},
      {R"(C:\Users\alpha\.claude\tools\tracked)", "C--Users-alpha--claude-tools-tracked"},
      {"a_b_c", "a-b-c"},
      {"/home/u/my.repo", "-home-u-my-repo"},
      {"/x/é✓𝄞", "-x----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_project_path(platform::path_from_utf8(c.in)), c.out) << c.in;
  }
}

// CLAUDE_CONFIG_DIR/projects comes first. An empty value falls to USERPROFILE/.claude/projects and
// then to HOME/.claude/projects. Unlike qvl_home, this lookup creates nothing.
TEST_F(LayoutTest, ClaudeProjectsRoot) {
  env_.set("CLAUDE_CONFIG_DIR", "/tmp/cfg");
  EXPECT_EQ(claude_projects_root(), fs::path("/tmp/cfg") / "projects");
  env_.set("CLAUDE_CONFIG_DIR", "");
  env_.set("USERPROFILE", "/profile");
  EXPECT_EQ(claude_projects_root(), fs::path("/profile/.claude/projects"));
  env_.unset("USERPROFILE");
  env_.set("HOME", "/home/someone");
  EXPECT_EQ(claude_projects_root(), fs::path("/home/someone/.claude/projects"));
  EXPECT_FALSE(fs::exists("/home/someone/.claude/projects"));
}

// The fixed stop messages, each checked in a child process.
class LayoutStopDeathTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    // The threadsafe style runs each death test in a freshly started copy of the test binary
    // instead of a bare fork of the current process, so the child begins with its own threads and
    // state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LayoutStopDeathTest, NoHomeVariableAtAll) {
  for (const char* name : {"QVL_HOME", "LOCALAPPDATA", "USERPROFILE", "HOME"}) env_.unset(name);
  // The expected text is a regular expression anchored at the start, and this one message stands
  // for the missing-home case on every platform.
  EXPECT_EXIT(qvl_home(), ::testing::ExitedWithCode(1),
              "^LOCALAPPDATA or USERPROFILE must be set on Windows: ");
  EXPECT_EXIT(claude_projects_root(), ::testing::ExitedWithCode(1),
              "^USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: ");
}

TEST_F(LayoutStopDeathTest, HomeThatIsNotUtf8) {
  // A lone surrogate: bytes that are not UTF-8 on Linux, and on Windows an environment value
  // of unpaired UTF-16 that reads back as those bytes.
  env_.set("QVL_HOME", platform::utf8_of(scratch_ / "h") + "\xED\xA0\x80me");
  env_.set("LOCALAPPDATA", platform::utf8_of(scratch_ / "local"));
  EXPECT_EXIT(qvl_home(), ::testing::ExitedWithCode(1), "^QVL_HOME is not valid UTF-8: ");
  // A QVL_HOME that is not UTF-8 stops the lookup instead of falling through to LOCALAPPDATA, so
  // the local folder is never made.
  EXPECT_FALSE(fs::exists(scratch_ / "local"));
}

// A regular file where a parent folder belongs makes creation fail. A home named by QVL_HOME and a
// home derived from LOCALAPPDATA stop with different messages.
TEST_F(LayoutStopDeathTest, HomeThatCannotBeCreated) {
  spit(scratch_ / "file", "x");
  env_.set("QVL_HOME", (scratch_ / "file" / "home").string());
  EXPECT_EXIT(qvl_home(), ::testing::ExitedWithCode(1), "^Failed to create QVL_HOME directory: ");
  env_.unset("QVL_HOME");
  env_.set("LOCALAPPDATA", (scratch_ / "file").string());
  EXPECT_EXIT(qvl_home(), ::testing::ExitedWithCode(1), "^Failed to create qvl home directory: ");
}

TEST_F(LayoutStopDeathTest, FixedDirectoryThatCannotBeCreated) {
  struct Case {
    fs::path (*getter)();
    const char* blocker;
    const char* message;
  };
  const Case cases[] = {
      {bin_dir, "bin", "^Failed to create bin dir: "},
      {yavery_dir, "yavery", "^Failed to create yavery directory: "},
      {psyche_dir, "psyches", "^Failed to create psyche directory: "},
      {status_dir, "status", "^Failed to create status directory: "},
      {pulse_dir, "pulses", "^Failed to create pulse directory: "},
  };
  fs::create_directories(home_);
  fs::permissions(home_, fs::perms::owner_all);  // a home yav would not need to close first
  for (const auto& c : cases) {
    // A file where the folder belongs makes the getter's creation fail, so it exits with code 1
    // and its own message.
    spit(home_ / c.blocker, "a file where the directory belongs");
    EXPECT_EXIT(c.getter(), ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(LayoutStopDeathTest, ClockBeforeTheEpoch) {
  // A wall time five seconds before the epoch must stop generate_session_id instead of yielding a
  // negative count.
  platform::FakeWallClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EXIT(generate_session_id(), ::testing::ExitedWithCode(1),
              "^System clock before UNIX epoch: ");
}

}  // namespace
}  // namespace yav::home
