// The live-agent picker spec and its pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/perch_id.h"
#include "base/time_text.h"
#include "live/picker_options.h"
#include "live/picker_spec.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;
using base::Json;

// QVL_HOME and the current directory in a fresh folder; the repository is `<root>/repo`.
class PickerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary root. QVL_HOME points at root/home and the working directory
  // moves into root/repo, because the picker reads from both. The old values are saved for the
  // destructor.
  PickerTest() {
    root_ = platform::make_temp_directory("yav-picker-").value();
    saved_home_ = platform::get_env("QVL_HOME");
    platform::set_env("QVL_HOME", platform::utf8_of(root_ / "home"));
    saved_cwd_ = fs::current_path();
    fs::create_directories(repo());
    fs::current_path(repo());
  }
  // The working directory is restored first, because the temporary root that holds it is deleted
  // below. QVL_HOME is restored, or unset if it was unset before.
  ~PickerTest() override {
    fs::current_path(saved_cwd_);
    if (saved_home_) {
      platform::set_env("QVL_HOME", *saved_home_);
    } else {
      platform::unset_env("QVL_HOME");
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
  fs::path repo() const { return root_ / "repo"; }

  // Writes the repo's .claude/LIVE_AGENT_IDS.json in version 2 form, turning each epoch into ISO
  // UTC text for last_active. A later call replaces the whole list.
  void agents(const std::vector<std::pair<std::string, std::int64_t>>& ids) {
    Json list = Json::array();
    for (const auto& [id, epoch] : ids) {
      list.push_back({{"id", id}, {"last_active", base::format_iso_utc(epoch)}});
    }
    fs::create_directories(repo() / ".claude");
    std::ofstream(repo() / ".claude/LIVE_AGENT_IDS.json")
        << Json{{"version", 2}, {"ids", list}, {"last_used", ""}}.dump();
  }
  // Makes a perch record under home/yavery/<id> whose pid is this test process. The cwd field is
  // optional, and without the ready file the perch does not count as live (see the stranger case
  // below).
  void online_perch(const std::string& id, std::optional<std::string> cwd, bool ready = true) {
    const fs::path dir = root_ / "home/yavery" / id;
    fs::create_directories(dir);
    Json info = {{"yav_id", id},      {"started", "s"},
                 {"mode", "m"},       {"pid", platform::current_pid()},
                 {"session_id", "x"}, {"state", "live"}};
    if (cwd) info["cwd"] = *cwd;
    std::ofstream(dir / "info.json") << info.dump();
    // Opening and flushing the stream only creates the empty ready file.
    if (ready) std::ofstream(dir / "ready").flush();
  }
  std::int64_t now() const { return platform::unix_now(); }

  fs::path root_;
  std::optional<std::string> saved_home_;
  fs::path saved_cwd_;
};

TEST_F(PickerTest, ARepositoryWithoutHistoryIsOfferedPrefixedStarters) {
  // With no history file, the spec is a prompt-new offering three starters prefixed "repo-" from
  // the repo folder name, and the body lists the full starter pool.
  const Json spec = build_pick_spec();
  EXPECT_EQ(base::dump_compact(spec).find(
                R"({"kind":"prompt-new","header":"Agent","question":"No agents in this repo's )"
                R"(history yet. Pick a starter or type your own.","options":[{"label":)"),
            0u);
  ASSERT_EQ(spec["options"].size(), 3u);
  EXPECT_EQ(spec["options"][0]["label"], "repo-bug-handler");
  EXPECT_EQ(spec["options"][1]["label"], "repo-executor");
  EXPECT_EQ(spec["options"][2]["label"], "repo-planner");
  const std::string body = spec["body_addendum"];
  EXPECT_NE(body.find("\n\nFull starter pool:\n"), std::string::npos);
  EXPECT_NE(body.find("- repo-runner \u2014 starter: build/CI runs\n\n(Or type any other ID "
                      "\u2014 must match [A-Za-z0-9_-]{1,64}.)"),
            std::string::npos);
  // Building the spec only reads; it must not create the .claude folder.
  EXPECT_FALSE(fs::exists(repo() / ".claude"));
}

TEST_F(PickerTest, KindFollowsTheOfflineAndLiveAgents) {
  agents({{"solo", now() - 60}});
  // A single offline agent in the history is chosen automatically, with no question asked.
  EXPECT_EQ(base::dump_compact(build_pick_spec()), R"({"kind":"auto","id":"solo"})");

  agents({{"five-days", now() - 5 * 86400},
          {"three-hours", now() - 3 * 3600},
          {"one-day", now() - 86400},
          {"busy", now()}});
  // busy has a running, ready perch, so it is left out of both the options and the body list. The
  // offline agents are ordered most recent first.
  online_perch("busy", std::nullopt);
  Json pick = build_pick_spec();
  EXPECT_EQ(pick["kind"], "pick");
  EXPECT_EQ(pick["question"], "Which agent to launch?");
  // Three options come from the three offline agents.
  ASSERT_EQ(pick["options"].size(), 3u);
  EXPECT_EQ(pick["options"][0]["label"], "three-hours");
  EXPECT_EQ(pick["options"][1]["label"], "one-day");
  EXPECT_EQ(pick["options"][2]["label"], "five-days");
  EXPECT_TRUE(pick["options"][0]["description"].get<std::string>().ends_with(" ago"));
  EXPECT_EQ(pick["body_addendum"].get<std::string>().find("All known agents in this repo:\n- "
                                                          "three-hours \u2014 "),
            0u);
  EXPECT_EQ(pick["body_addendum"].get<std::string>().find("busy"), std::string::npos);

  // When every agent in the history is live, the kind becomes all-live and each option offers to
  // fork; no body addendum is given.
  agents({{"busy", now()}});
  Json live = build_pick_spec();
  EXPECT_EQ(base::dump_compact(live).find(R"({"kind":"all-live","header":"Agent","question":)"),
            0u);
  EXPECT_FALSE(live.contains("body_addendum"));
  EXPECT_EQ(live["options"][0]["label"], "Fork busy");
  const std::string description = live["options"][0]["description"];
  EXPECT_EQ(description.find("live ("), 0u);
  // The description tells where the live perch runs, here this repo.
  EXPECT_NE(description.find("this repo"), std::string::npos);
}

TEST_F(PickerTest, ResolveTellsWhereANameIsKnown) {
  // An invalid name is answered with an error field, false flags and no other repos.
  EXPECT_EQ(base::dump_compact(build_spec("../etc/passwd")),
            R"({"kind":"resolve","name":"../etc/passwd","error":"invalid id: ../etc/passwd",)"
            R"("in_this_repo_history":false,"live":false,"other_repos":[]})");
  agents({{"known", now()}});
  EXPECT_EQ(base::dump_compact(build_spec("known")),
            R"({"kind":"resolve","name":"known","in_this_repo_history":true,"live":false,)"
            R"("other_repos":[]})");
  // A cwd spelled with .. still resolves to this repo. So known counts as live, and this repo is
  // not listed among the other repos.
  online_perch("known", (root_ / "repo/../repo").string());
  EXPECT_EQ(build_spec("known")["live"], true);
  EXPECT_EQ(build_spec("known")["other_repos"], Json::array());
  fs::create_directories(root_ / "other-repo");
  online_perch("stranger", (root_ / "other-repo").string());
  // A live perch elsewhere reports the last component of its folder as its repo.
  EXPECT_EQ(build_spec("stranger")["other_repos"], Json::array({"other-repo"}));
  EXPECT_EQ(build_spec("stranger")["live"], true);
  // The last component of a directory written with a trailing slash is still its name.
  online_perch("slashed", (root_ / "elsewhere").string() + "/");
  EXPECT_EQ(build_spec("slashed")["other_repos"], Json::array({"elsewhere"}));
  fs::remove(root_ / "home/yavery/stranger/ready");
  // Once the ready file is removed, the perch no longer counts as live.
  EXPECT_EQ(build_spec("stranger")["live"], false);
  online_perch("nowhere", std::nullopt);
  // A perch with no cwd is listed as <unknown> until the name appears in this repo's history;
  // after that, other_repos is empty.
  EXPECT_EQ(build_spec("nowhere")["other_repos"], Json::array({"<unknown>"}));
  agents({{"nowhere", now()}});
  EXPECT_EQ(build_spec("nowhere")["other_repos"], Json::array());
}

TEST(PickerOptions, RepoPrefixAndStarters) {
  // repo_prefix keeps ASCII letters, digits, hyphens and underscores and drops everything else,
  // including the non-ASCII letter.
  for (auto [name, prefix] : std::initializer_list<std::pair<const char*, const char*>>{
           {"traceable-reqs", "traceable-reqs"},
           {"my.project", "myproject"},
           {"foo bar", "foobar"},
           {"repo(1)", "repo1"},
           {"a_B_c", "a_B_c"},
           {"caf\u00e9", "caf"}}) {
    EXPECT_EQ(repo_prefix(name), prefix) << name;
  }
  // A name that leaves no characters gives no prefix at all.
  for (const char* none : {".", "", "..."}) EXPECT_FALSE(repo_prefix(none)) << none;
  // A long name is cut to 52 characters. That leaves room for a starter such as "-bug-handler"
  // within the 64-character id limit: 52 + 1 + 11 = 64.
  EXPECT_EQ(repo_prefix(std::string(60, 'q')), std::string(52, 'q'));
  for (const auto& s : kStarterPool) EXPECT_TRUE(base::validate_id(s.suffix)) << s.suffix;
  EXPECT_TRUE(base::validate_id(starter_id(std::string(52, 'q'), "bug-handler")));
  // Without a prefix, the starter labels are the bare suffixes.
  const Json bare = starter_options(std::nullopt);
  EXPECT_EQ(bare[0]["label"], "bug-handler");
  EXPECT_EQ(bare[2]["label"], "planner");
  EXPECT_EQ(starter_body_lines(std::string("repo")).back(),
            "- repo-runner \u2014 starter: build/CI runs");
  std::vector<PickCandidate> four{{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}};
  // Four candidates give three options but four body lines: the options stop at three, while the
  // body lists every agent. With last_active at epoch 0 against now 1,800,000,000, the age is
  // shown with a y unit.
  EXPECT_EQ(pick_options(four, 1'800'000'000).size(), 3u);
  EXPECT_EQ(pick_body_lines(four, 1'800'000'000).size(), 4u);
  EXPECT_TRUE(
      pick_options(four, 1'800'000'000)[0]["description"].get<std::string>().ends_with("y ago"));
}

}  // namespace
}  // namespace yav::live
