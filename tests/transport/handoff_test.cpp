// The hand-off pieces: the manifest's install path, the same-file test, the successor's
// arguments and the choice of a target.
#include "transport/handoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/support/scratch.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/program_to_start.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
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

TEST_F(SameFile, ByPathCanonicalPathOrHardLink) {
  EXPECT_TRUE(is_same_file("/some/path/yav.exe", "/some/path/yav.exe"));
  EXPECT_TRUE(is_same_file("/some//path/./yav.exe", "/some/path/yav.exe"));
  EXPECT_FALSE(is_same_file("/nonexistent/a/yav.exe", "/nonexistent/b/yav.exe"));

  const fs::path dir = root() / "bin";
  const fs::path exe = dir / "x.exe";
  testing::spit(exe, "binary");
  EXPECT_TRUE(is_same_file(exe, exe));
  EXPECT_TRUE(is_same_file(exe, dir / "." / "x.exe"));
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

// This test program started with YAV_TEST_ANSWER_VERSION set answers as that says, before
// anything else prints: "yav <version>" for a version, exit status 1 for "fail", no answer
// for a minute for "hang".
struct AnswerVersion {
  AnswerVersion() {
    const auto how = platform::get_env("YAV_TEST_ANSWER_VERSION");
    if (!how) return;
    if (*how == "fail") std::_Exit(1);
    if (*how == "hang") std::this_thread::sleep_for(std::chrono::minutes(1));
    std::printf("yav %s\n", how->c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
};
const AnswerVersion answer_version;

// The installed program is a copy of this test program, which answers `--version` as the
// environment it inherits says.
class HandoffTargetProgram : public HomeTest {
 protected:
  ~HandoffTargetProgram() override { platform::unset_env("YAV_TEST_ANSWER_VERSION"); }
  // A copy of this program named as `named` in the install folder `<cache>/1.2.3`, which
  // the manifest names.
  fs::path install_copy(const fs::path& cache, const fs::path& named) {
    const fs::path dir = cache / "1.2.3";
    fs::create_directories(dir);
    fs::copy_file(platform::self_executable(), dir / named.filename());
    // The path as a JSON string: a Windows one holds backslashes.
    const std::string install = base::Json(platform::utf8_of(dir)).dump();
    testing::spit(manifest(),
                  R"({"version":2,"plugins":{"qvl@mevrok":[{"installPath":)" + install + "}]}}");
    return dir / named.filename();
  }
  fs::path install_copy() { return install_copy(root() / "cache", self()); }
  void answer(const std::string& how) { platform::set_env("YAV_TEST_ANSWER_VERSION", how); }
  fs::path manifest() const { return root() / "plugins" / "installed_plugins.json"; }
  fs::path self() const { return root() / "running" / "yav.exe"; }
  void SetUp() override { testing::spit(self(), "old"); }
};

// A program started from a fresh copy can take its time on a busy machine: the answers are
// awaited far longer than the hand-off does (whose choice of a program that answers in
// time is in handoff_posix_test.cpp, with scripts).
TEST_F(HandoffTargetProgram, OnlyAProgramThatAnswersAsTheInstalledVersion) {
  const fs::path target = install_copy();
  constexpr std::chrono::minutes kAwait(1);
  answer("1.2.3");
  EXPECT_EQ(unusable_program(target, "1.2.3", kAwait), std::nullopt);
  answer("1.2.4");
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), std::nullopt);
  EXPECT_EQ(unusable_program(target, "1.2.3", kAwait), "--version answered \"1.2.4\", not 1.2.3");
  answer("fail");
  EXPECT_EQ(unusable_program(target, "1.2.3", kAwait), "--version exited with status 1");
  answer("hang");
  EXPECT_EQ(unusable_program(target, "1.2.3", std::chrono::milliseconds(200)),
            "it did not answer --version within 200 ms");
}

TEST_F(HandoffTargetProgram, NeverAHalfCopiedOrEmptyProgram) {
  const fs::path target = install_copy();
  answer("1.2.3");
  const auto whole = testing::slurp(target);
  // The copy has its headers but not what they describe, or nothing yet.
  for (const std::string& content : {whole.substr(0, 1000), std::string()}) {
    SCOPED_TRACE(content.size());
    testing::spit(target, content);
    EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt), std::nullopt);
    EXPECT_TRUE(unusable_program(target, "1.2.3", std::chrono::minutes(1)).has_value());
  }
}

// An update that put a new file under the name a process was started from is a hand-off to
// that file, also for a process that a hand-off to that name started; without one, the
// process's own name is none. The copy's answers are awaited as above.
TEST_F(HandoffTargetProgram, OurOwnNameAfterAnUpdateReplacedIt) {
  const fs::path target = install_copy();
  answer("1.2.3");
  const auto choice = [&](const std::optional<std::string>& handed_off_to, bool replaced) {
    return handoff_target(manifest(), target, handed_off_to, replaced, std::chrono::minutes(1));
  };
  EXPECT_EQ(choice(std::nullopt, false), std::nullopt);
  EXPECT_EQ(choice(std::nullopt, true), target);
  EXPECT_EQ(choice(platform::utf8_of(target), true), target);
  EXPECT_EQ(choice(platform::utf8_of(target), false), std::nullopt);
}

// The program a hand-off came from, or one that failed, is named by its UTF-8 text, also
// under a folder whose name is not ASCII.
TEST_F(HandoffTargetProgram, NeverBackToTheProgramNamedInTheEnvironment) {
  const fs::path target =
      install_copy(root() / platform::path_from_utf8("c\u00e4che \u2713"), self());
  answer("1.2.3");
  EXPECT_EQ(handoff_target(manifest(), self(), std::nullopt, false, std::chrono::minutes(1)),
            target);
  EXPECT_EQ(handoff_target(manifest(), self(), platform::utf8_of(target)), std::nullopt);

  // The running program's successor, refused once it failed.
  const fs::path running = platform::program_to_start();
  const fs::path successor = install_copy(root() / platform::path_from_utf8("n\u00e9w"), running);
  yav::testing::EnvGuard env;
  env.set("CLAUDE_CONFIG_DIR", platform::utf8_of(root()));
  env.unset(kHandoffChildEnv);
  env.unset(kHandoffFailedEnv);
  env.unset(kHandoffRetryAtEnv);
  EXPECT_EQ(handoff_available(), successor);
  env.set(kHandoffFailedEnv, platform::utf8_of(successor));
  // Refused until the wrapper tries it again, and a target once more from then on.
  const std::int64_t now = platform::machine_clock_ms();
  const struct {
    std::optional<std::string> retry_at;
    bool target;
  } cases[] = {{std::nullopt, false},
               {std::to_string(now + 3'600'000), false},
               {"soon", false},
               {std::to_string(now - 1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_at.value_or("unset"));
    if (c.retry_at) {
      env.set(kHandoffRetryAtEnv, *c.retry_at);
    } else {
      env.unset(kHandoffRetryAtEnv);
    }
    EXPECT_EQ(handoff_available(), c.target ? std::optional<fs::path>(successor) : std::nullopt);
  }
}

TEST(IsHandoffChild, PresenceCounts) {
  platform::unset_env(kHandoffChildEnv);
  EXPECT_FALSE(is_handoff_child());
  platform::set_env(kHandoffChildEnv, "");
  EXPECT_TRUE(is_handoff_child());
  platform::unset_env(kHandoffChildEnv);
}

}  // namespace
}  // namespace yav::transport
