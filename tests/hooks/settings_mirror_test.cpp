// The settings mirror of the SessionStart hook: the YAV and LIVE paths of the environment file
// in the `env` of Claude Code's settings.
#include "hooks/settings_mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "hooks/env_file.h"
#include "hooks/support/env_var.h"
#include "hooks/support/settings_mirror_fixture.h"
#include "hooks/support/text_file.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;
using test::SettingsMirrorTest;

TEST(SettingsMirror, OnlyTheEntriesOfOursChangeEveryOtherByteStays) {
  struct Case {
    const char* current;
    std::optional<std::string> expected;  // none: nothing to write
    const char* error = "";               // the file is left as it is, for this reason
  } cases[] = {
      {R"({"env":{"YAV":"X","LIVE":"X live"}})", std::nullopt},
      {R"({"permissions":{"allow":["A","B"]},"env":{"YAV":"OLD","LIVE":"OLD live"}})",
       R"({"permissions":{"allow":["A","B"]},"env":{"YAV":"X","LIVE":"X live"}})"},
      {R"({"permissions":{"allow":["A"]}})",
       R"({"permissions":{"allow":["A"]},"env":{"YAV":"X","LIVE":"X live"}})"},
      {R"({"env":{"YAV":"X"}})", R"({"env":{"YAV":"X","LIVE":"X live"}})"},
      {R"({"env":{"DEBUG":"1","LIVE":"old","PATHX":"p"},"model":"m"})",
       R"({"env":{"DEBUG":"1","LIVE":"X live","PATHX":"p","YAV":"X"},"model":"m"})"},
      {"{}", R"({"env":{"YAV":"X","LIVE":"X live"}})"},
      // Number texts and repeated keys of the user's stay as written.
      {R"({"big":12345678901234567890123,"e":1E2,"k":1,"k":2,"env":{"YAV":7,"n":-0.0}})",
       R"({"big":12345678901234567890123,"e":1E2,"k":1,"k":2,"env":{"YAV":"X","n":-0.0,"LIVE":"X live"}})"},
      {R"({"\u0065nv" : {"Y\u0041V" : "X", "LIVE" : null}})",
       R"({"\u0065nv" : {"Y\u0041V" : "X", "LIVE" : "X live"}})"},
      // A laid-out file keeps its layout; what is added follows it.
      {"{\n  \"model\": \"m\"\n}\n",
       "{\n  \"model\": \"m\",\n  \"env\": {\n    \"YAV\": \"X\",\n    \"LIVE\": \"X live\"\n  "
       "}\n}\n"},
      {"{\n    \"env\": {},\n    \"n\": 1.50\n}",
       "{\n    \"env\": {\n        \"YAV\": \"X\",\n        \"LIVE\": \"X live\"\n    },\n    "
       "\"n\": 1.50\n}"},
      {"\xEF\xBB\xBF{\n\t\"env\": {\n\t\t\"A\": \"1\"\n\t}\n}",
       "\xEF\xBB\xBF{\n\t\"env\": {\n\t\t\"A\": \"1\",\n\t\t\"YAV\": \"X\",\n\t\t\"LIVE\": \"X "
       "live\"\n\t}\n}"},
      // An `env` that is no object becomes one; every other member stays byte for byte.
      {R"({"a":[1, 2],"env":"oops","z":1E0})",
       R"({"a":[1, 2],"env":{"YAV":"X","LIVE":"X live"},"z":1E0})"},
      {"{\n  \"env\": [\"x\"],\n  \"z\": 1\n}",
       "{\n  \"env\": {\n    \"YAV\": \"X\",\n    \"LIVE\": \"X live\"\n  },\n  \"z\": 1\n}"},
      {R"({"env":null})", R"({"env":{"YAV":"X","LIVE":"X live"}})"},
      // What cannot be edited so is left alone.
      {R"({"env":{},"env":{"YAV":"X"}})", std::nullopt, "\"env\" is repeated"},
      {R"({"env":{"YAV":"a","YAV":"b"}})", std::nullopt, "\"YAV\" is repeated in \"env\""},
      {R"([1,2,3])", std::nullopt, "malformed JSON"},
      {R"("text")", std::nullopt, "malformed JSON"},
      {R"({"a":1} trailing)", std::nullopt, "malformed JSON"},
  };
  for (const auto& c : cases) {
    auto r = edit_settings_text(c.current, "X", "X live");
    if (*c.error) {
      ASSERT_FALSE(r) << c.current;
      EXPECT_EQ(r.error(), c.error) << c.current;
      continue;
    }
    ASSERT_TRUE(r) << c.current << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.current;
    if (*r) {
      // What was written reads back with our entries in it.
      auto back = base::parse_json(**r);
      ASSERT_TRUE(back) << **r;
      EXPECT_EQ(back->at("env").at("YAV"), "X");
      EXPECT_EQ(back->at("env").at("LIVE"), "X live");
    }
  }
  // Values are written as JSON strings, whatever they hold.
  auto quoted = edit_settings_text(R"({"env":{}})", "/a \"b\"\\c", "/a \"b\"\\c live");
  ASSERT_TRUE(quoted && *quoted);
  EXPECT_EQ(**quoted, R"({"env":{"YAV":"/a \"b\"\\c","LIVE":"/a \"b\"\\c live"}})");
}

TEST_F(SettingsMirrorTest, BringsTheSettingsInStepKeepingTheUsersEntries) {
  test::write_text(env_file_, "export YAV=\"/old/yav\"\nexport YAV=\"/new/yav\"\n");
  test::write_text(settings_,
                   "{\n  \"enabledPlugins\": {\n    \"qvl@mevrok\": true\n  },\n  \"env\": {\n    "
                   "\"TOKEN\": \"t\",\n    \"YAV\": \"/old/yav\"\n  }\n}\n");
  EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=/new/yav LIVE=/new/yav live\n");
  EXPECT_EQ(
      test::read_text(settings_),
      "{\n  \"enabledPlugins\": {\n    \"qvl@mevrok\": true\n  },\n  \"env\": {\n    "
      "\"TOKEN\": \"t\",\n    \"YAV\": \"/new/yav\",\n    \"LIVE\": \"/new/yav live\"\n  }\n}\n");
  EXPECT_EQ(run(), "");  // in step now: nothing written
  for (const auto& e : fs::directory_iterator(config_)) {
    EXPECT_EQ(e.path().filename(), "settings.json");
  }
}

// What the SessionStart hook exports is what the settings get, byte for byte: the running
// program's own path (on Windows with forward slashes, as Git Bash and Claude Code read it),
// and paths with blanks, non-ASCII and characters the environment file must quote.
TEST_F(SettingsMirrorTest, TheExportedProgramPathReachesTheSettingsIntact) {
  auto exe = exported_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->find('\\'), std::string::npos) << *exe;
  EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(*exe), platform::self_executable())) << *exe;
  for (const std::string& path :
       {*exe, std::string("C:/Program Files/Cläude Ünï ✓/qvl/1.11.22/yav.exe"),
        std::string("C:/Users/O'Brien/a \"b\" $HOME `x`/yav.exe")}) {
    fs::remove(env_file_);
    test::write_text(settings_, R"({"model":"m"})");
    write_env_vars(path);
    EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=" + path + " LIVE=" + path + " live\n");
    auto settings = base::parse_json(test::read_text(settings_));
    ASSERT_TRUE(settings) << test::read_text(settings_);
    EXPECT_EQ(settings->at("env").at("YAV"), path);
    EXPECT_EQ(settings->at("env").at("LIVE"), path + " live");
    EXPECT_EQ(settings->at("model"), "m");
  }
}

// Claude Code keeps the environment file under the user's profile, whose name may be any.
TEST_F(SettingsMirrorTest, ReadsTheEnvironmentFileUnderANonAsciiFolder) {
  const fs::path env_file =
      home_.root() / platform::path_from_utf8("J\u00f6hn \u2713") / ".claude" / "env.sh";
  fs::create_directories(env_file.parent_path());
  test::write_text(env_file, "export YAV=\"/new/yav\"\n");
  test::EnvVar env_var("CLAUDE_ENV_FILE", platform::utf8_of(env_file));
  test::write_text(settings_, R"({"model":"m"})");
  EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=/new/yav LIVE=/new/yav live\n");
}

TEST_F(SettingsMirrorTest, NeverCreatesTheFileAndLeavesBrokenOnesAlone) {
  test::write_text(env_file_, "export YAV=\"/y\"\n");
  EXPECT_EQ(run(), "[yav] settings.json sync: file missing, skipping\n");
  EXPECT_FALSE(fs::exists(settings_));
  test::write_text(settings_, "{not json");
  EXPECT_EQ(run(), "[yav] settings.json sync: malformed JSON, skipping\n");
  test::write_text(settings_, "[1,2,3]");
  EXPECT_EQ(run(), "[yav] settings.json sync: malformed JSON, skipping\n");
  EXPECT_EQ(test::read_text(settings_), "[1,2,3]");
  test::write_text(settings_, R"({"env":{"YAV":"/a","YAV":"/b"}})");
  EXPECT_EQ(run(), "[yav] settings.json sync: left as it is: \"YAV\" is repeated in \"env\"\n");
  EXPECT_EQ(test::read_text(settings_), R"({"env":{"YAV":"/a","YAV":"/b"}})");
  test::write_text(env_file_, "export YAV_SESSION_ID=\"s\"\n");
  EXPECT_EQ(run(), "");
  test::EnvVar no_config("CLAUDE_CONFIG_DIR", std::nullopt);
  test::EnvVar empty_profile("USERPROFILE", "");
  test::write_text(env_file_, "export YAV=\"/y\"\n");
  EXPECT_EQ(run(), "[yav] settings.json sync: no home dir\n");
}

}  // namespace
}  // namespace yav::hooks
