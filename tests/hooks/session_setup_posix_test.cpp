// The environment file as sh sources it, and the version switch of the SessionStart hook
// between installed programs (shell scripts with POSIX modes and links).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/json.h"
#include "hooks/env_file.h"
#include "hooks/support/env_var.h"
#include "hooks/support/temp_home.h"
#include "hooks/version_trampoline.h"
#include "transport/handoff_watch.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;
using base::Json;

std::string read_whole(const fs::path& p) {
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
    EXPECT_EQ(parse_yav_from_env_file(read_whole(file)), value);
  }
  EXPECT_FALSE(export_line("YAV", "/a\nexport EVIL=1"));
  EXPECT_FALSE(export_line("YAV", std::string("/a\0b", 4)));
}

TEST(EnvFile, LinesAreAppendedOnALineOfTheirOwn) {
  test::TempHome home;
  const fs::path file = home.root() / "env.sh";
  test::EnvVar env("CLAUDE_ENV_FILE", file.string());
  spit(file, "export OTHER=1");  // another hook's last line, without its line feed
  write_env_vars("/opt/yav");
  EXPECT_EQ(read_whole(file),
            "export OTHER=1\nexport YAV=\"/opt/yav\"\nexport LIVE=\"/opt/yav live\"\n");
  EXPECT_EQ(sourced(file, "OTHER", home.root() / "canary"), "1");
  EXPECT_EQ(sourced(file, "YAV", home.root() / "canary"), "/opt/yav");
  write_env_vars("/opt/newer/yav");  // the file ends with a line feed now: no empty line
  EXPECT_EQ(read_whole(file),
            "export OTHER=1\nexport YAV=\"/opt/yav\"\nexport LIVE=\"/opt/yav live\"\n"
            "export YAV=\"/opt/newer/yav\"\nexport LIVE=\"/opt/newer/yav live\"\n");
  EXPECT_EQ(sourced(file, "YAV", home.root() / "canary"), "/opt/newer/yav");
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
  EXPECT_EQ(read_whole(env),
            "export YAV=\"/old/yav\"\r\nexport YAV_SESSION_ID=\"s\"\r\nexport LIVE=\"/old/yav "
            "live\"\nexport YAV=\"/older\"\nexport YAV=\"" +
                newest + "\"\nexport LIVE=\"" + newest + " live\"\n");
  EXPECT_EQ(sourced(env, "YAV", home_.root() / "canary"), newest);
  EXPECT_EQ(err, "[yav] version trampoline: upgrading from 1.11.22 to 1.11.23\n");
  EXPECT_EQ(read_whole(running), program("1.11.23"));
  EXPECT_EQ(read_whole(plugin_ / "1.11.22/hooks/hooks.json"), "{\"v\":\"1.11.23\"}");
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
  EXPECT_EQ(read_whole(plugin_ / "1.9.0/yav"), program("1.9.0"));

  // Numbers, not texts, decide: 1.10.0 is newer than 1.9.0.
  install("1.10.0", true);
  install("1.8.0", true);
  testing::internal::CaptureStderr();
  version_trampoline(plugin_ / "1.8.0/yav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[yav] version trampoline: upgrading from 1.8.0 to 1.10.0\n");
  EXPECT_EQ(read_whole(plugin_ / "1.8.0/yav"), program("1.10.0"));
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
  EXPECT_EQ(read_whole(outside), "precious");
  EXPECT_EQ(read_whole(plugin_ / "1.11.22/yav"), program("1.11.23"));
  EXPECT_EQ(read_whole(plugin_ / "1.11.22/hooks/hooks.json"), "{\"v\":\"1.11.23\"}");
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
    EXPECT_EQ(read_whole(plugin_ / "1.11.22/yav"), program("1.11.22")) << c.name;
    EXPECT_EQ(read_whole(env), "export OTHER=1\n") << c.name;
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
  EXPECT_EQ(read_whole(plugin_ / "1.11.22/yav"), program("1.11.23"));
}

// A newer program that never answers costs one session start its answer limit; the next ones
// neither start it again nor wait on it while its file stays the same, and it is named once.
// A new file under its name is asked at once.
TEST_F(TrampolineTest, AProgramThatNeverAnswersIsAskedOnceAndNamedOnce) {
  install("1.11.22", true);
  const fs::path starts = home_.root() / "starts.log";
  const fs::path silent = plugin_ / "1.11.23/yav";
  spit(silent, "#!/bin/sh\necho started >> '" + starts.string() + "'\nexec sleep 600\n");
  fs::permissions(silent, fs::perms::owner_all);
  test::EnvVar no_env_file("CLAUDE_ENV_FILE", std::nullopt);
  test::EnvVar limit(transport::kVersionAnswerLimitEnv, "1000");
  // The pause after a silence is far longer than this test.
  test::EnvVar recheck(transport::kHandoffRecheckEnv, "600000");
  std::string err;
  for (int start = 0; start < 3; ++start) {
    testing::internal::CaptureStderr();
    version_trampoline(plugin_ / "1.11.22/yav");
    err += testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(read_whole(plugin_ / "1.11.22/yav"), program("1.11.22"));
  const std::string started = read_whole(starts);
  EXPECT_LE(std::count(started.begin(), started.end(), '\n'), 1) << started;
  const std::string named = "no hand-off to " + silent.string() + ": it did not answer";
  EXPECT_NE(err.find(named), std::string::npos) << err;
  EXPECT_EQ(err.find(named), err.rfind(named)) << err;
  EXPECT_EQ(err.find("upgrading"), std::string::npos) << err;

  fs::remove(silent);
  install("1.11.23", true);
  testing::internal::CaptureStderr();
  version_trampoline(plugin_ / "1.11.22/yav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[yav] version trampoline: upgrading from 1.11.22 to 1.11.23\n");
  EXPECT_EQ(read_whole(plugin_ / "1.11.22/yav"), program("1.11.23"));
}

// Where no file may grow, so that no record of a question can be written, only this start's
// answer counts: a program whose record says it answered but which hangs now is not exported
// (its record stays as it was), and one that answers now is.
TEST_F(TrampolineTest, WithNoRecordWrittenOnlyThisStartsAnswerCounts) {
  install("1.11.22", true);
  const fs::path hang = home_.root() / "hang";
  const fs::path newer = plugin_ / "1.11.23/yav";
  spit(newer, "#!/bin/sh\n[ -e '" + hang.string() + "' ] && exec sleep 600\necho 'yav 1.11.23'\n");
  fs::permissions(newer, fs::perms::owner_all);
  test::EnvVar no_env_file("CLAUDE_ENV_FILE", std::nullopt);
  test::EnvVar recheck(transport::kHandoffRecheckEnv, "600000");
  // A session start in a process of its own where no file may grow by a byte: what it said.
  auto start_unable_to_write = [&] {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      ::dup2(out[1], STDERR_FILENO);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &none);
      version_trampoline(plugin_ / "1.11.22/yav");
      _exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    return said;
  };

  testing::internal::CaptureStderr();
  version_trampoline(plugin_ / "1.11.22/yav");
  ASSERT_EQ(testing::internal::GetCapturedStderr(),
            "[yav] version trampoline: upgrading from 1.11.22 to 1.11.23\n");
  const fs::path record = home_.home() / "status/version-check-1.11.23.json";
  const std::string answered = read_whole(record);
  ASSERT_NE(answered.find("\"usable\""), std::string::npos) << answered;

  spit(hang, "");
  {
    test::EnvVar limit(transport::kVersionAnswerLimitEnv, "1000");
    const std::string said = start_unable_to_write();
    EXPECT_EQ(said.find("upgrading"), std::string::npos) << said;
  }
  EXPECT_EQ(read_whole(record), answered);

  // Its copy cannot be written either, which it says after.
  fs::remove(hang);
  const std::string said = start_unable_to_write();
  EXPECT_TRUE(said.starts_with("[yav] version trampoline: upgrading from 1.11.22 to 1.11.23\n"))
      << said;
}

}  // namespace
}  // namespace yav::hooks
