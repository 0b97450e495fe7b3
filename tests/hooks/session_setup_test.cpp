// The environment file, the version switch and the settings mirror of the SessionStart hook.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/json.h"
#include "hooks/env_file.h"
#include "hooks/settings_mirror.h"
#include "hooks/support/env_var.h"
#include "hooks/support/temp_home.h"
#include "hooks/version_trampoline.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;
using base::Json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What `sh` makes of an environment file: runs it and prints the variable.
std::string sourced(const fs::path& env_file, const std::string& name, const fs::path& canary) {
  const std::string cmd = "cd '" + canary.parent_path().string() + "' && . '" + env_file.string() +
                          "' && printf '%s' \"$" + name + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(EnvFile, HostileValuesAreQuotedSoSourcingRunsNothing) {
  test::TempHome home;
  const fs::path canary = home.root() / "pwned";
  for (std::string value : {"/opt/a b/yav", "/x/$(touch pwned)/yav", "/x/`touch pwned`/yav",
                            "/x/\"; touch pwned; \"/yav", "/x/\\\"/yav", "/x/$HOME/yav"}) {
    const fs::path file = home.root() / "env.sh";
    spit(file, *export_line("YAV", value) + "\n");
    EXPECT_EQ(sourced(file, "YAV", canary), value);
    EXPECT_FALSE(fs::exists(canary)) << value;
    EXPECT_EQ(parse_yav_from_env_file(slurp(file)), value);
  }
  EXPECT_FALSE(export_line("YAV", "/a\nexport EVIL=1"));
  EXPECT_FALSE(export_line("YAV", std::string("/a\0b", 4)));
}

TEST(EnvFile, SessionIdLinesOnlyForIdsThatLookLikeOne) {
  test::TempHome home;
  const fs::path file = home.root() / "env.sh";
  test::EnvVar env("CLAUDE_ENV_FILE", file.string());
  for (const char* input : {"", "not json", "{}", R"x({"session_id":""})x", R"x({"session_id":5})x",
                            R"x({"session_id":"$(touch pwned)"})x", R"x({"session_id":"a\"b"})x",
                            R"x({"session_id":"x","session_id":"y"})x",
                            R"x({"session_id":"--help"})x"}) {
    write_session_id(input);
  }
  EXPECT_FALSE(fs::exists(file));
  write_session_id(R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","other":[1]})");
  EXPECT_EQ(slurp(file), "export YAV_SESSION_ID=\"0f8fad5b-d9cb-469f-a165-70867728950e\"\n");
  write_env_vars();
  const std::string text = slurp(file);
  EXPECT_NE(text.find("\nexport YAV=\""), std::string::npos);
  EXPECT_NE(text.find(" live\"\n"), std::string::npos);
}

TEST(EnvFile, LinesAreAppendedOnALineOfTheirOwn) {
  test::TempHome home;
  const fs::path file = home.root() / "env.sh";
  test::EnvVar env("CLAUDE_ENV_FILE", file.string());
  spit(file, "export OTHER=1");  // another hook's last line, without its line feed
  write_env_vars("/opt/yav");
  EXPECT_EQ(slurp(file),
            "export OTHER=1\nexport YAV=\"/opt/yav\"\nexport LIVE=\"/opt/yav live\"\n");
  EXPECT_EQ(sourced(file, "OTHER", home.root() / "canary"), "1");
  EXPECT_EQ(sourced(file, "YAV", home.root() / "canary"), "/opt/yav");
  write_env_vars("/opt/newer/yav");  // the file ends with a line feed now: no empty line
  EXPECT_EQ(slurp(file),
            "export OTHER=1\nexport YAV=\"/opt/yav\"\nexport LIVE=\"/opt/yav live\"\n"
            "export YAV=\"/opt/newer/yav\"\nexport LIVE=\"/opt/newer/yav live\"\n");
  EXPECT_EQ(sourced(file, "YAV", home.root() / "canary"), "/opt/newer/yav");
}

TEST(EnvFile, ParseTakesTheLastClosedYavLine) {
  EXPECT_EQ(parse_yav_from_env_file("export YAV=\"/old/yav\"\nexport LIVE=\"/old/yav live\"\n"
                                    "export YAV=\"/new/yav\"\r\n"),
            "/new/yav");
  EXPECT_EQ(parse_yav_from_env_file("export YAV=\"/a\"\nexport YAV=\"/unclosed\n"), "/a");
  EXPECT_FALSE(parse_yav_from_env_file("export YAV_SESSION_ID=\"x\"\n"));
  EXPECT_FALSE(parse_yav_from_env_file(" export YAV=\"/a\"\n"));
}

TEST(VersionTrampoline, ParsesThreeNumericParts) {
  EXPECT_EQ(parse_version("1.11.22"), (Version{1, 11, 22}));
  EXPECT_EQ(parse_version("01.2.+3"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("4294967295.0.0"), (Version{4294967295u, 0, 0}));
  for (const char* bad : {"1.2", "1.2.3.4", "1..3", "1.2.3-beta", "4294967296.0.0", "debug",
                          "latest", "+.1.2", "1.2.++3", "-1.2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

// A program that answers `--version` as `version`.
std::string program(const std::string& version) {
  return "#!/bin/sh\necho 'yav " + version + "'\n";
}

class TrampolineTest : public ::testing::Test {
 protected:
  void install(const std::string& version, bool exe, bool orphaned = false, bool hooks = false) {
    const fs::path dir = plugin_ / version;
    fs::create_directories(dir);
    if (exe) {
      spit(dir / "yav", program(version));
      fs::permissions(dir / "yav", fs::perms::owner_all);
    }
    if (orphaned) spit(dir / ".orphaned_at", "1");
    if (hooks) spit(dir / "hooks/hooks.json", "{\"v\":\"" + version + "\"}");
  }
  test::TempHome home_;
  fs::path plugin_ = home_.root() / "cache/mevrok/qvl";
};

TEST_F(TrampolineTest, SwitchesToTheNewestInstalledVersionByRenamingCopiesIntoPlace) {
  for (auto [v, exe, orphan] :
       std::initializer_list<std::tuple<const char*, bool, bool>>{{"1.11.21", true, false},
                                                                  {"1.11.22", true, false},
                                                                  {"1.11.23", true, false},
                                                                  {"1.12.0", true, true},
                                                                  {"2.0.0", false, false},
                                                                  {"latest", true, false}}) {
    install(v, exe, orphan, std::string(v) == "1.11.23");
  }
  const fs::path env = home_.root() / "env.sh";
  spit(env,
       "export YAV=\"/old/yav\"\r\nexport YAV_SESSION_ID=\"s\"\r\nexport LIVE=\"/old/yav "
       "live\"\nexport YAV=\"/older\"");
  test::EnvVar var("CLAUDE_ENV_FILE", env.string());
  const fs::path running = plugin_ / "1.11.22/yav";
  struct stat before {};
  ::stat(running.c_str(), &before);

  testing::internal::CaptureStderr();
  version_trampoline(running);
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string newest = (plugin_ / "1.11.23/yav").string();
  // Appended on a line of its own; nothing that was there is rewritten.
  EXPECT_EQ(slurp(env),
            "export YAV=\"/old/yav\"\r\nexport YAV_SESSION_ID=\"s\"\r\nexport LIVE=\"/old/yav "
            "live\"\nexport YAV=\"/older\"\nexport YAV=\"" +
                newest + "\"\nexport LIVE=\"" + newest + " live\"\n");
  EXPECT_EQ(sourced(env, "YAV", home_.root() / "canary"), newest);
  EXPECT_EQ(err, "[yav] version trampoline: upgrading from 1.11.22 to 1.11.23\n");
  EXPECT_EQ(slurp(running), program("1.11.23"));
  EXPECT_EQ(slurp(plugin_ / "1.11.22/hooks/hooks.json"), "{\"v\":\"1.11.23\"}");
  // A new file was renamed over the running one (which may be executing): its old inode
  // was never written to.
  struct stat after {};
  ::stat(running.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_TRUE(fs::status(running).permissions() == fs::perms::owner_all);
  for (const auto& e : fs::directory_iterator(plugin_ / "1.11.22")) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(TrampolineTest, NothingHappensWithoutANewerVersionOrOutsideTheCache) {
  install("1.9.0", true);
  install("1.10.0", false);
  install("2.0.0", true, true);
  test::EnvVar var("CLAUDE_ENV_FILE", std::nullopt);
  testing::internal::CaptureStderr();
  version_trampoline(plugin_ / "1.9.0/yav");
  version_trampoline(home_.root() / "build/debug/yav");
  version_trampoline("/yav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(slurp(plugin_ / "1.9.0/yav"), program("1.9.0"));

  // Numbers, not texts, decide: 1.10.0 is newer than 1.9.0.
  install("1.10.0", true);
  install("1.8.0", true);
  testing::internal::CaptureStderr();
  version_trampoline(plugin_ / "1.8.0/yav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[yav] version trampoline: upgrading from 1.8.0 to 1.10.0\n");
  EXPECT_EQ(slurp(plugin_ / "1.8.0/yav"), program("1.10.0"));
}

TEST_F(TrampolineTest, CopiesOnlyFilesAndNeverThroughALinkUnderItsTemporaryName) {
  install("1.11.22", true);
  install("1.11.23", true, false, true);
  // A newer version whose program is a folder is no version to switch to.
  fs::create_directories(plugin_ / "1.11.24/yav");
  // Links planted under the names the copies are first written to.
  const fs::path outside = home_.root() / "outside";
  spit(outside, "precious");
  const std::string tmp = fmt::format(".{}.tmp", ::getpid());
  fs::create_symlink(outside, plugin_ / ("1.11.22/yav" + tmp));
  fs::create_directories(plugin_ / "1.11.22/hooks");
  fs::create_symlink(outside, plugin_ / ("1.11.22/hooks/hooks.json" + tmp));
  test::EnvVar var("CLAUDE_ENV_FILE", std::nullopt);

  testing::internal::CaptureStderr();
  version_trampoline(plugin_ / "1.11.22/yav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[yav] version trampoline: staying on 1.11.22: the program of 1.11.24 is unusable: it "
            "is not a regular file\n"
            "[yav] version trampoline: upgrading from 1.11.22 to 1.11.23\n");
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_EQ(slurp(plugin_ / "1.11.22/yav"), program("1.11.23"));
  EXPECT_EQ(slurp(plugin_ / "1.11.22/hooks/hooks.json"), "{\"v\":\"1.11.23\"}");
}

TEST_F(TrampolineTest, NeverSwitchesToAProgramThatDoesNotAnswerAsItsVersion) {
  const fs::path env = home_.root() / "env.sh";
  test::EnvVar var("CLAUDE_ENV_FILE", env.string());
  const std::string whole = program("1.11.23");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* why;
  } cases[] = {
      {"partial copy", [&](const fs::path& p) { spit(p, whole.substr(0, 19)); },
       "--version exited with status"},
      {"empty", [&](const fs::path& p) { spit(p, ""); }, "it is empty"},
      {"no execute bit",
       [&](const fs::path& p) {
         spit(p, whole);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       "it is not executable"},
      {"link to false", [&](const fs::path& p) { fs::create_symlink("/bin/false", p); },
       "--version exited with status 1"},
      {"another version", [&](const fs::path& p) { spit(p, program("1.11.99")); },
       "--version answered \"1.11.99\", not 1.11.23"},
  };
  for (const auto& c : cases) {
    fs::remove_all(plugin_);
    install("1.11.22", true);
    const fs::path candidate = plugin_ / "1.11.23/yav";
    fs::create_directories(candidate.parent_path());
    c.plant(candidate);
    if (fs::is_regular_file(candidate) && !fs::is_symlink(candidate) &&
        std::string(c.name) != "no execute bit") {
      fs::permissions(candidate, fs::perms::owner_all);
    }
    spit(env, "export OTHER=1\n");
    testing::internal::CaptureStderr();
    version_trampoline(plugin_ / "1.11.22/yav");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(plugin_ / "1.11.22/yav"), program("1.11.22")) << c.name;
    EXPECT_EQ(slurp(env), "export OTHER=1\n") << c.name;
    EXPECT_TRUE(
        err.starts_with("[yav] version trampoline: staying on 1.11.22: the program of "
                        "1.11.23 is unusable: "))
        << c.name << ": " << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
  }
  // An unusable newest version is passed over for the next newest that answers as itself.
  install("1.11.24", false);
  spit(plugin_ / "1.11.24/yav", "");
  fs::permissions(plugin_ / "1.11.24/yav", fs::perms::owner_all);
  install("1.11.23", true);
  testing::internal::CaptureStderr();
  version_trampoline(plugin_ / "1.11.22/yav");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("upgrading from 1.11.22 to 1.11.23"),
            std::string::npos);
  EXPECT_EQ(slurp(plugin_ / "1.11.22/yav"), program("1.11.23"));
}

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

class SettingsMirrorTest : public ::testing::Test {
 protected:
  std::string run() {
    testing::internal::CaptureStderr();
    sync_settings_json();
    return testing::internal::GetCapturedStderr();
  }
  test::TempHome home_;
  fs::path config_ = home_.root() / "claude";
  fs::path settings_ = config_ / "settings.json";
  fs::path env_file_ = home_.root() / "env.sh";
  test::EnvVar config_var_{"CLAUDE_CONFIG_DIR", config_.string()};
  test::EnvVar env_var_{"CLAUDE_ENV_FILE", env_file_.string()};
};

TEST_F(SettingsMirrorTest, ReplacesTheFileWholeKeepingItsModeAndTheUsersEntries) {
  spit(env_file_, "export YAV=\"/old/yav\"\nexport YAV=\"/new/yav\"\n");
  spit(settings_,
       "{\n  \"enabledPlugins\": {\n    \"qvl@mevrok\": true\n  },\n  \"env\": {\n    "
       "\"TOKEN\": \"t\",\n    \"YAV\": \"/old/yav\"\n  }\n}\n");
  fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_write);
  struct stat before {};
  ::stat(settings_.c_str(), &before);
  EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=/new/yav LIVE=/new/yav live\n");
  EXPECT_EQ(
      slurp(settings_),
      "{\n  \"enabledPlugins\": {\n    \"qvl@mevrok\": true\n  },\n  \"env\": {\n    "
      "\"TOKEN\": \"t\",\n    \"YAV\": \"/new/yav\",\n    \"LIVE\": \"/new/yav live\"\n  }\n}\n");
  struct stat after {};
  ::stat(settings_.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(run(), "");  // in step now: nothing written
  for (const auto& e : fs::directory_iterator(config_)) {
    EXPECT_EQ(e.path().filename(), "settings.json");
  }
}

TEST_F(SettingsMirrorTest, ASettingsFileThatIsALinkStaysOne) {
  const fs::path kept = home_.root() / "dotfiles/claude-settings.json";
  spit(kept, R"({"model":"m"})");
  fs::create_directories(config_);
  fs::create_symlink(kept, settings_);
  spit(env_file_, "export YAV=\"/y\"\n");
  EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=/y LIVE=/y live\n");
  EXPECT_TRUE(fs::is_symlink(settings_));
  EXPECT_EQ(slurp(kept), R"({"model":"m","env":{"YAV":"/y","LIVE":"/y live"}})");
}

TEST_F(SettingsMirrorTest, NeverWritesThroughALinkUnderItsTemporaryName) {
  const fs::path outside = home_.root() / "outside";
  spit(outside, "precious");
  spit(settings_, R"({"model":"m"})");
  fs::create_symlink(outside, config_ / fmt::format("settings.json.yav.{}.tmp", ::getpid()));
  spit(env_file_, "export YAV=\"/y\"\n");
  EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=/y LIVE=/y live\n");
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_EQ(base::parse_json(slurp(settings_))->at("env").at("YAV"), "/y");
}

TEST_F(SettingsMirrorTest, NeverCreatesTheFileAndLeavesBrokenOnesAlone) {
  spit(env_file_, "export YAV=\"/y\"\n");
  EXPECT_EQ(run(), "[yav] settings.json sync: file missing, skipping\n");
  EXPECT_FALSE(fs::exists(settings_));
  spit(settings_, "{not json");
  EXPECT_EQ(run(), "[yav] settings.json sync: malformed JSON, skipping\n");
  spit(settings_, "[1,2,3]");
  EXPECT_EQ(run(), "[yav] settings.json sync: malformed JSON, skipping\n");
  EXPECT_EQ(slurp(settings_), "[1,2,3]");
  spit(settings_, R"({"env":{"YAV":"/a","YAV":"/b"}})");
  EXPECT_EQ(run(), "[yav] settings.json sync: left as it is: \"YAV\" is repeated in \"env\"\n");
  EXPECT_EQ(slurp(settings_), R"({"env":{"YAV":"/a","YAV":"/b"}})");
  spit(env_file_, "export YAV_SESSION_ID=\"s\"\n");
  EXPECT_EQ(run(), "");
  test::EnvVar no_config("CLAUDE_CONFIG_DIR", std::nullopt);
  test::EnvVar empty_profile("USERPROFILE", "");
  spit(env_file_, "export YAV=\"/y\"\n");
  EXPECT_EQ(run(), "[yav] settings.json sync: no home dir\n");
}

}  // namespace
}  // namespace yav::hooks
