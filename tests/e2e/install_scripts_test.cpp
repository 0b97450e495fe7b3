// scripts/install-plugin and scripts/uninstall-plugin as a user runs them, with the real
// Claude Code CLI and a throw-away Claude Code folder. The scripts run from a copy of the
// clone's scripts and plugin files whose build steps do nothing: `yav` is the one the tests
// built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/claude_client.h"
#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

class InstallScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    YAV_REQUIRE_CLAUDE_CODE();
    claude_ = std::make_unique<ClaudeCode>(box_);
    ASSERT_FALSE(claude_->api().base_url().empty());
    fs::create_directories(clone_);
    for (const char* part : {"scripts", "plugin"}) {
      fs::copy(fs::path(YAV_SOURCE_DIR) / part, clone_ / part, fs::copy_options::recursive);
    }
    fs::copy_file(fs::path(YAV_SOURCE_DIR) / "CHANGELOG.md", clone_ / "CHANGELOG.md");
    write_script(clone_ / "scripts/install-deps", "#!/bin/sh\nexit 0\n");
    write_script(box_.root() / "fakes/cmake", "#!/bin/sh\nexit 0\n");
    fs::create_directories(clone_ / "build");
    fs::copy_file(yav_binary(), clone_ / "build/yav");
  }

  RunResult script(const std::string& name, std::vector<std::string> args = {},
                   const std::string& claude = claude_code_binary().string()) {
    args.insert(args.begin(), (clone_ / "scripts" / name).string());
    Process::Options options;
    options.env = claude_->environment({{"CLAUDE", claude},
                                        {"YAV_PLUGIN_DIR", plugin_dir_.string()},
                                        {"YAV_BUILD_DIR", (clone_ / "build").string()}});
    options.cwd = box_.project();
    Process p(args, options);
    RunResult r;
    r.exit_code = p.wait_exit(kClientWait);
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  std::string plugin_list() { return claude_->run({"plugin", "list"}).out; }
  fs::path settings() const { return box_.claude_dir() / "settings.json"; }
  OrderedJson read_settings() const { return OrderedJson::parse(read_file(settings())); }
  void write_settings(const OrderedJson& j) const { std::ofstream(settings()) << j.dump(2); }

  // The plugin folder's git repository: its commits and its loose objects.
  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", plugin_dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, sandbox_options(box_));
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    return p.out();
  }

  Sandbox box_;
  std::unique_ptr<ClaudeCode> claude_;
  fs::path clone_ = box_.root() / "clone";
  fs::path plugin_dir_ = box_.root() / "data/yav/plugin";
};

TEST_F(InstallScripts, InstallUseUpdateAndUninstallLeaveNothingOfYavButItsHome) {
  auto installed = script("install-plugin");
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_THAT(plugin_list(), HasSubstr("qvl@mevrok"));
  const fs::path cached = claude_->plugin_root() / "yav";
  // The executable goes in without its debug information.
  EXPECT_EQ(read_file(cached).find(".debug_info"), std::string::npos);
  const std::string commits = git({"rev-list", "--count", "HEAD"});
  auto object_count = [&] {
    const std::string counted = git({"count-objects"});  // "<n> objects, <k> kilobytes"
    return counted.substr(0, counted.find(','));
  };
  const std::string objects = object_count();

  // A session mirrors YAV and LIVE into the user's settings, beside the user's own entry.
  OrderedJson user = read_settings();
  user["env"] = {{"MY_OWN", "kept"}};
  write_settings(user);
  ASSERT_EQ(claude_->prompt("hello", {"--session-id", random_uuid()}).exit_code, 0);
  ASSERT_EQ(read_settings()["env"].value("YAV", ""), cached.string()) << read_settings().dump();

  // An update: a different executable replaces the plugin repository's one commit.
  Process add_note({"/usr/bin/objcopy", "--add-section", ".note.update=" + settings().string(),
                    yav_binary(), (clone_ / "build/yav").string() + ".new"},
                   sandbox_options(box_));
  ASSERT_EQ(add_note.wait_exit(), 0) << add_note.err();
  fs::rename(clone_ / "build/yav.new", clone_ / "build/yav");
  auto updated = script("install-plugin");
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_EQ(read_file(cached), read_file(plugin_dir_ / "yav")) << "the update reached the cache";
  EXPECT_NE(read_file(cached).find(".note.update"), std::string::npos);
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), commits);
  EXPECT_EQ(object_count(), objects) << "the replaced executable's objects are gone";

  // The Spine a live start leaves running, and the live pair, from Claude Code's copy of the
  // plugin.
  Process boot({cached.string(), "live", "start", "alice"}, sandbox_options(box_));
  ASSERT_EQ(boot.wait_exit(60s), 0) << boot.err();
  const std::string wrapper = read_file(box_.home() / "status/.psyche-wrapper-alice.pid");
  ASSERT_FALSE(wrapper.empty());
  const std::string agent_ids = read_file(box_.project() / ".claude/LIVE_AGENT_IDS.json");
  ASSERT_THAT(agent_ids, HasSubstr("alice"));
  const auto pid_of = [&](const std::string& perch) {
    OrderedJson info = OrderedJson::parse(read_file(box_.yavery() / perch / "info.json"), nullptr, false);
    return info.is_object() && info["pid"].is_number() ? info["pid"].get<int>() : 0;
  };
  const int spine = pid_of("main-spine");
  ASSERT_GT(spine, 0);
  ASSERT_TRUE(wait_until([&] { return pid_of("main-touch") > 0; }));
  const int touch = pid_of("main-touch");

  auto removed = script("uninstall-plugin");
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Stopped yav's Spine and Touch (main-spine)"));
  EXPECT_TRUE(wait_until([&] { return ::kill(spine, 0) != 0 && ::kill(touch, 0) != 0; }));
  EXPECT_EQ(read_settings()["env"], OrderedJson({{"MY_OWN", "kept"}}));
  EXPECT_THAT(plugin_list(), Not(HasSubstr("qvl")));
  EXPECT_FALSE(fs::exists(plugin_dir_));
  EXPECT_TRUE(fs::is_directory(box_.home() / "yavery"));
  EXPECT_THAT(removed.out, HasSubstr("Kept yav's home, with its perches, messages and history: " +
                                     box_.home().string() + "\n"));
  // The pair runs on until its session ends: the uninstall names it, and how to end it.
  EXPECT_THAT(removed.out, HasSubstr("Live agent alice still runs its pair (Psyche wrapper pid " +
                                     wrapper + ")"));
  EXPECT_THAT(removed.out, HasSubstr("end it with /signoff in its session, or: "));
  EXPECT_THAT(removed.out, HasSubstr(" live stop alice\n"));
  EXPECT_TRUE(::kill(std::stoi(wrapper), 0) == 0);
  EXPECT_EQ(read_file(box_.project() / ".claude/LIVE_AGENT_IDS.json"), agent_ids);
  ASSERT_EQ(run_yav(box_, {"live", "stop", "alice"}).exit_code, 0);

  // Again, with nothing left to remove: the expected refusals of `claude` are no failure.
  auto again = script("uninstall-plugin", {"--remove-home"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("qvl@mevrok was not installed"));
  EXPECT_FALSE(fs::exists(box_.home()));
}

// Without a copy in Claude Code's cache the pair runs from the plugin folder's yav, which the
// uninstall deletes: the way to stop the pair names no program that is gone.
TEST_F(InstallScripts, UninstallNamesOnlyAProgramThatIsStillThereToStopAPair) {
  ASSERT_EQ(script("install-plugin").exit_code, 0);
  fs::remove(claude_->plugin_root() / "yav");
  const fs::path own = plugin_dir_ / "yav";
  Process boot({own.string(), "live", "start", "alice"}, sandbox_options(box_));
  ASSERT_EQ(boot.wait_exit(60s), 0) << boot.err();

  auto removed = script("uninstall-plugin");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_THAT(removed.out, HasSubstr("Live agent alice still runs its pair"));
  const auto at = removed.out.find("in its session, or: ");
  if (at == std::string::npos) {
    EXPECT_THAT(removed.out, HasSubstr("end it with /signoff in its session (no yav program is "
                                       "left here to run `live stop alice` with)\n"));
  } else {
    const auto from = at + std::string("in its session, or: ").size();
    const auto end = removed.out.find(" live stop alice\n", from);
    ASSERT_NE(end, std::string::npos) << removed.out;
    const fs::path program = removed.out.substr(from, end - from);
    EXPECT_NE(program, own);
    EXPECT_TRUE(fs::exists(program)) << removed.out;
  }
  ASSERT_EQ(run_yav(box_, {"live", "stop", "alice"}).exit_code, 0);
}

TEST_F(InstallScripts, AFailingClaudeIsShownAndStopsTheInstall) {
  const fs::path failing = box_.root() / "failing-claude";
  write_script(failing, "#!/bin/sh\necho \"boom: the marketplace is unreachable\" >&2\nexit 3\n");
  auto r = script("install-plugin", {}, failing.string());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("`claude plugin marketplace add " + plugin_dir_.string() +
                               "` failed:\nboom: the marketplace is unreachable\n"));
  EXPECT_THAT(plugin_list(), Not(HasSubstr("qvl")));

  auto removed = script("uninstall-plugin", {}, failing.string());
  EXPECT_NE(removed.exit_code, 0);
  EXPECT_THAT(removed.err, HasSubstr("`claude plugin uninstall qvl@mevrok` failed:\nboom"));
}

TEST_F(InstallScripts, UninstallLeavesEntriesThatNameAnotherYav) {
  ASSERT_EQ(script("install-plugin").exit_code, 0);
  OrderedJson user = read_settings();
  user["env"] = {{"YAV", "/opt/elsewhere/yav"}, {"LIVE", "/opt/elsewhere/yav live"}};
  write_settings(user);
  // Claude Code rewrites its settings on uninstall; the env it keeps is what counts.
  auto removed = script("uninstall-plugin");
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(read_settings()["env"], user["env"]);
  EXPECT_THAT(removed.out, Not(HasSubstr("from the env")));
}

}  // namespace
}  // namespace yav::e2e
