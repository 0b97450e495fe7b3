// The hand-off pieces: the manifest's install path, the same-file test, the successor's
// arguments and the choice of a target.
#include "transport/handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;

TEST(ExtractInstallPath, OnlyTheFirstRecordOfTheProgramsKey) {
  struct Case {
    const char* manifest;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"version":2,"plugins":{"qvl@mevrok":[{"installPath":"/path/to/qvl","version":"1.8.5"}]}})",
       "/path/to/qvl"},
      {R"({"plugins":{"qvl@mevrok":[{"installPath":"/a"},{"installPath":"/b"}]}})", "/a"},
      {R"({"plugins":{"qvl@mevrok":[]}})", std::nullopt},
      {R"({"plugins":{"other@market":[{"installPath":"/x"}]}})", std::nullopt},
      {R"({"plugins":"not an object"})", std::nullopt},
      {R"({"plugins":{"qvl@mevrok":[{"version":"1.0.0"}]}})", std::nullopt},
      {R"({"plugins":{"qvl@mevrok":[{"installPath":7}]}})", std::nullopt},
      {R"({"plugins":{"qvl@mevrok":["/x"]}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_install_path(base::parse_json(c.manifest).value()), c.expected) << c.manifest;
  }
}

class SameFile : public HomeTest {};

TEST_F(SameFile, ByPathCanonicalPathOrLink) {
  EXPECT_TRUE(is_same_file("/some/path/yav.exe", "/some/path/yav.exe"));
  EXPECT_TRUE(is_same_file("/some//path/./yav.exe", "/some/path/yav.exe"));
  EXPECT_FALSE(is_same_file("/nonexistent/a/yav.exe", "/nonexistent/b/yav.exe"));

  const fs::path dir = root() / "bin";
  const fs::path exe = dir / "x.exe";
  testing::spit(exe, "binary");
  EXPECT_TRUE(is_same_file(exe, exe));
  EXPECT_TRUE(is_same_file(exe, dir / "." / "x.exe"));
  fs::create_symlink(exe, dir / "link.exe");
  EXPECT_TRUE(is_same_file(exe, dir / "link.exe"));
  fs::create_hard_link(exe, dir / "hard.exe");
  EXPECT_TRUE(is_same_file(exe, dir / "hard.exe"));
  testing::spit(dir / "copy.exe", "binary");
  EXPECT_FALSE(is_same_file(exe, dir / "copy.exe"));
}

TEST(ArgvRewrite, CarriesOnlyTheKind) {
  using V = std::vector<std::string>;
  EXPECT_EQ(argv_rewrite("alpha", true, false), (V{"poll", "alpha", "listen", "--live"}));
  EXPECT_EQ(argv_rewrite("alpha-psyche", false, true),
            (V{"poll", "alpha-psyche", "listen", "--psyche"}));
  EXPECT_EQ(argv_rewrite("scratch", false, false), (V{"poll", "scratch", "listen"}));
  EXPECT_EQ(argv_rewrite("both", true, true), (V{"poll", "both", "listen", "--psyche"}));
}

// A program that answers `--version` as `version`.
std::string program(const std::string& version) {
  return "#!/bin/sh\necho 'yav " + version + "'\n";
}

class HandoffTarget : public HomeTest {
 protected:
  // An installed version holding `name`, and a manifest that names it.
  fs::path install(const std::string& name, const std::string& content = program("1.2.3")) {
    const fs::path dir = root() / "cache" / "1.2.3";
    testing::spit(dir / name, content);
    fs::permissions(dir / name, fs::perms::owner_all);
    testing::spit(manifest(), R"({"version":2,"plugins":{"qvl@mevrok":[{"installPath":")" +
                                  dir.string() + R"("}]}})");
    return dir / name;
  }
  fs::path manifest() const { return root() / "plugins" / "installed_plugins.json"; }
  fs::path self() const { return root() / "running" / "yav"; }
  void SetUp() override { testing::spit(self(), "old"); }
};

TEST_F(HandoffTarget, ANewerExecutableIsATarget) {
  const fs::path newer = install("yav");
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), newer);
}

TEST_F(HandoffTarget, NothingWithoutAUsableManifestOrFile) {
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), std::nullopt);  // no manifest
  testing::spit(manifest(), "{not json");
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), std::nullopt);
  install("other-name");  // the install folder has no executable of our name
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), std::nullopt);
}

TEST_F(HandoffTarget, NeverTheRunningExecutableNorWhatStartedUs) {
  // The manifest names the running executable itself.
  testing::spit(manifest(), R"({"plugins":{"qvl@mevrok":[{"installPath":")" +
                                self().parent_path().string() + R"("}]}})");
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), std::nullopt);
  // A launcher that runs us: a successor started through it never hands off to it again.
  const fs::path launcher = install("yav", "#!/bin/sh\necho yav 1.2.3\n");
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), launcher);
  EXPECT_EQ(handoff_target(manifest(), self(), launcher.string()), std::nullopt);
}

TEST_F(HandoffTarget, NeverAProgramThatDoesNotAnswerAsTheInstalledVersion) {
  const fs::path target = install("yav");
  const struct {
    const char* name;
    std::string content;
    fs::perms perms;
  } cases[] = {
      {"half copied", program("1.2.3").substr(0, 19), fs::perms::owner_all},
      {"empty", "", fs::perms::owner_all},
      {"not executable", program("1.2.3"), fs::perms::owner_read | fs::perms::owner_write},
      {"another version", program("1.2.4"), fs::perms::owner_all},
      {"no answer", "#!/bin/sh\necho 'yav 1.2.3' >&2\n", fs::perms::owner_all},
  };
  for (const auto& c : cases) {
    fs::remove(target);
    testing::spit(target, c.content);
    fs::permissions(target, c.perms);
    EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), std::nullopt) << c.name;
    EXPECT_TRUE(unusable_program(target, "1.2.3").has_value()) << c.name;
  }
  fs::remove(target);
  fs::create_symlink("/bin/false", target);
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), std::nullopt);
  EXPECT_EQ(unusable_program(target, "1.2.3"), "--version exited with status 1");
  // A program that never answers is given up on at the limit.
  fs::remove(target);
  testing::spit(target, "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(target, fs::perms::owner_all);
  EXPECT_EQ(unusable_program(target, "1.2.3", std::chrono::milliseconds(200)),
            "it did not answer --version within 200 ms");
  // The same file, whole, is a target again.
  fs::remove(target);
  testing::spit(target, program("1.2.3"));
  fs::permissions(target, fs::perms::owner_all);
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), target);
}

TEST(IsHandoffChild, PresenceCounts) {
  ::unsetenv(kHandoffChildEnv);
  EXPECT_FALSE(is_handoff_child());
  ::setenv(kHandoffChildEnv, "", 1);
  EXPECT_TRUE(is_handoff_child());
  ::unsetenv(kHandoffChildEnv);
}

}  // namespace
}  // namespace yav::transport
