// The environment file the SessionStart hook appends to, and reading it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hooks/env_file.h"
#include "hooks/support/env_var.h"
#include "hooks/support/temp_home.h"
#include "hooks/support/text_file.h"
#include "hooks/version_trampoline.h"
#include "platform/utf8_path.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;

using test::read_text;

TEST(EnvFile, SessionIdLinesOnlyForIdsThatLookLikeOne) {
  test::TempHome home;
  const fs::path file = home.root() / "env.sh";
  test::EnvVar env("CLAUDE_ENV_FILE", platform::utf8_of(file));
  for (const char* input :
       {"", "not json", "{}", R"x({"session_id":""})x", R"x({"session_id":5})x",
        R"x({"session_id":"$(touch pwned)"})x", R"x({"session_id":"a\"b"})x",
        R"x({"session_id":"x","session_id":"y"})x", R"x({"session_id":"--help"})x"}) {
    write_session_id(input);
  }
  EXPECT_FALSE(fs::exists(file));
  write_session_id(R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","other":[1]})");
  EXPECT_EQ(read_text(file), "export YAV_SESSION_ID=\"0f8fad5b-d9cb-469f-a165-70867728950e\"\n");
  write_env_vars();
  const std::string text = read_text(file);
  EXPECT_NE(text.find("\nexport YAV=\""), std::string::npos);
  EXPECT_NE(text.find(" live\"\n"), std::string::npos);
}

// The value written is the value read back, Windows paths (backslashes, a letter drive, a
// name beyond ASCII) as well as texts a shell would expand.
TEST(EnvFile, AValueWrittenIsReadBackAsItWas) {
  for (const std::string value :
       {"/opt/a b/yav", "C:\\Users\\J\xc3\xb6rg\\.claude\\plugins\\yav.exe",
        "\\\\server\\share\\yav.exe", "C:\\trailing\\", "/x/\\\"/yav", "/x/$HOME/yav",
        "/x/`touch pwned`/yav"}) {
    const auto line = export_line("YAV", value);
    ASSERT_TRUE(line) << value;
    EXPECT_EQ(parse_yav_from_env_file(*line + "\n"), value) << *line;
  }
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

// The running program's version is the name of its folder, found in the path as the system
// gives it (with backslashes on Windows): a newer version beside it is looked at.
TEST(VersionTrampoline, FindsTheVersionsBesideTheRunningProgram) {
  test::TempHome home;
  test::EnvVar no_env_file("CLAUDE_ENV_FILE", std::nullopt);
  const fs::path plugin = home.root() / "cache" / "mevrok" / "qvl";
  fs::create_directories(plugin / "1.11.22");
  fs::create_directories(plugin / "1.11.23");
  std::ofstream(plugin / "1.11.22" / "yav.exe") << "running";
  std::ofstream(plugin / "1.11.23" / "yav.exe").flush();
  testing::internal::CaptureStderr();
  version_trampoline(plugin / "1.11.22" / "yav.exe");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[yav] version trampoline: staying on 1.11.22: the program of 1.11.23 is unusable: it "
            "is empty\n");
  EXPECT_EQ(read_text(plugin / "1.11.22" / "yav.exe"), "running");
}

// The fake `claude` of the test build, which answers by the rules in FAKE_CLAUDE_RULES: the
// Windows program where it was built, else the Linux one.
fs::path fake_claude() {
  const fs::path windows = platform::path_from_utf8(YAV_FAKES_DIR "/win/claude.exe");
  std::error_code ec;
  if (fs::exists(windows, ec)) return windows;
  return platform::path_from_utf8(YAV_FAKES_DIR "/claude");
}

// A newer program that answered at one session start and then stops answering with its file
// unchanged (it hangs, or fails): the next start asks it again rather than take the earlier
// answer, so it exports nothing and says no "upgrading"; and it writes the failure back, so
// that later starts neither start nor wait on that file, even once it would answer again. A
// new file under its name is asked at once.
TEST(VersionTrampoline, AProgramThatStopsAnsweringIsNeverExportedAndIsRememberedSo) {
  const std::string answers = R"([{"reply":"yav 1.11.23"}])";
  const struct {
    const char* name;
    const char* rules;
    const char* limit_ms;  // the answer limit while it does not answer
    const char* said;
  } cases[] = {
      {"hangs", R"([{"hang":true}])", "1000", "WARNING: no hand-off to {}: it did not answer"},
      {"fails", R"([{"reply":"yav 1.11.23","exit":1}])", "600000",
       "staying on 1.11.22: the program of 1.11.23 is unusable: --version exited with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const fs::path plugin = home.root() / "cache" / "mevrok" / "qvl";
    const fs::path exe = platform::path_from_utf8("yav") += fake_claude().extension();
    const fs::path running = plugin / "1.11.22" / exe;
    const fs::path newer = plugin / "1.11.23" / exe;
    test::write_text(running, "running");
    fs::create_directories(newer.parent_path());
    fs::copy_file(fake_claude(), newer);
    const fs::path rules = home.root() / "rules.json";
    const fs::path env = home.root() / "env.sh";
    test::EnvVar rules_var("FAKE_CLAUDE_RULES", platform::utf8_of(rules));
    test::EnvVar store_var("FAKE_CLAUDE_STORE", platform::utf8_of(home.root() / "sessions"));
    test::EnvVar env_var("CLAUDE_ENV_FILE", platform::utf8_of(env));
    // No pause after a failure ends within the test.
    test::EnvVar recheck("YAV_HANDOFF_RECHECK_MS", "600000");
    auto start = [&](const char* limit_ms) {
      test::EnvVar limit("YAV_VERSION_ANSWER_LIMIT_MS", limit_ms);
      testing::internal::CaptureStderr();
      version_trampoline(running);
      return testing::internal::GetCapturedStderr();
    };
    const std::string upgrading = "[yav] version trampoline: upgrading from 1.11.22 to 1.11.23\n";

    test::write_text(rules, answers);
    ASSERT_EQ(start("600000"), upgrading);
    const std::string exported = read_text(env);
    ASSERT_EQ(parse_yav_from_env_file(exported), platform::utf8_of(newer)) << exported;

    test::write_text(rules, c.rules);
    const std::string err = start(c.limit_ms);
    EXPECT_EQ(err.find("upgrading"), std::string::npos) << err;
    std::string said = c.said;
    if (const auto at = said.find("{}"); at != std::string::npos) {
      said.replace(at, 2, platform::utf8_of(newer));
    }
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(read_text(env), exported);

    test::write_text(rules, answers);
    EXPECT_EQ(start("600000"), "");
    EXPECT_EQ(read_text(env), exported);

    fs::remove(newer);
    fs::copy_file(fake_claude(), newer);
    EXPECT_EQ(start("600000"), upgrading);
  }
}

}  // namespace
}  // namespace yav::hooks
