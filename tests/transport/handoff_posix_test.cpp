// The choice of a hand-off target, proven with shell scripts as the installed programs, and
// the same-file test through a symbolic link (POSIX).
#include <gtest/gtest.h>

#include <filesystem>

#include "transport/handoff.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;

class SameFilePosix : public HomeTest {};

TEST_F(SameFilePosix, ALinkIsTheFileItLeadsTo) {
  const fs::path exe = root() / "bin" / "x.exe";
  testing::spit(exe, "binary");
  fs::create_symlink(exe, root() / "bin" / "link.exe");
  EXPECT_TRUE(is_same_file(exe, root() / "bin" / "link.exe"));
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

}  // namespace
}  // namespace yav::transport
