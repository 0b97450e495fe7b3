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

}  // namespace
}  // namespace yav::hooks
