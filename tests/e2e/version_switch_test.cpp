// The switch of a session to a newer installed version, as Claude Code starts it: beside
// other plugins' hooks writing the same environment file, and with an update that is still
// being copied (or anything else in its place) in the newer version's folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;

// The plugin folder of Claude Code's cache with the running version 1.0.0, a copy of `yav`.
class VersionSwitch : public ::testing::Test {
 protected:
  fs::path plugin() const { return box_.root() / "plugins/cache/mevrok/qvl"; }
  fs::path running() const { return plugin() / "1.0.0/yav"; }
  fs::path candidate() const { return plugin() / "1.0.1/yav"; }
  fs::path env_file() const { return box_.root() / "env.sh"; }

  // The running version's program, a fresh copy renamed into place (a start may run it).
  void install_running() {
    fs::create_directories(running().parent_path());
    const fs::path tmp = running().string() + ".new";
    fs::copy_file(yav_binary(), tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, running());
  }

  // A newer version whose program answers as 1.0.1 and runs the built `yav` otherwise.
  void install_usable_candidate() {
    fs::create_directories(candidate().parent_path());
    std::ofstream(candidate()) << fmt::format(
        "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'yav 1.0.1'; exit 0; fi\n"
        "exec '{}' \"$@\"\n",
        yav_binary());
    fs::permissions(candidate(), fs::perms::owner_all);
  }

  std::unique_ptr<Process> start_session() {
    Process::Options options = sandbox_options(box_);
    options.env = box_.environment({{"CLAUDE_ENV_FILE", env_file().string()}});
    options.input = R"({"session_id":"s-1","source":"startup"})";
    return std::make_unique<Process>(
        std::vector<std::string>{running().string(), "plugin-session-start"}, options);
  }

  Sandbox box_;
};

TEST_F(VersionSwitch, AnUnusableNewerProgramIsNeverInstalledNorExported) {
  const std::string whole = read_file(yav_binary());
  ASSERT_GT(whole.size(), 65536u);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"partial copy",
       [&](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << whole.substr(0, 65536);
         fs::permissions(p, fs::perms::owner_all);
       }},
      {"empty",
       [](const fs::path& p) {
         std::ofstream(p).flush();
         fs::permissions(p, fs::perms::owner_all);
       }},
      {"no execute bit",
       [](const fs::path& p) {
         fs::copy_file(yav_binary(), p);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"link to false", [](const fs::path& p) { fs::create_symlink("/bin/false", p); }},
      // The built program in the newer folder answers as its own version, not as 1.0.1.
      {"another version", [](const fs::path& p) { fs::copy_file(yav_binary(), p); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(plugin());
    install_running();
    fs::create_directories(candidate().parent_path());
    c.plant(candidate());
    fs::remove(env_file());
    auto start = start_session();
    ASSERT_EQ(start->wait_exit(std::chrono::minutes(1)), 0) << c.name << "\n" << start->err();
    EXPECT_TRUE(read_file(running()) == whole) << c.name;
    EXPECT_EQ(read_file(env_file()).find("1.0.1"), std::string::npos) << c.name;
    EXPECT_NE(start->err().find("[yav] version trampoline: staying on 1.0.0: the program of "
                                "1.0.1 is unusable: "),
              std::string::npos)
        << c.name << "\n"
        << start->err();
    // The running version still runs.
    Process version({running().string(), "--version"}, sandbox_options(box_));
    EXPECT_EQ(version.wait_exit(), 0) << c.name;
  }

  // A whole newer program is switched to.
  fs::remove_all(plugin());
  install_running();
  install_usable_candidate();
  fs::remove(env_file());
  auto start = start_session();
  ASSERT_EQ(start->wait_exit(std::chrono::minutes(1)), 0) << start->err();
  EXPECT_NE(start->err().find("upgrading from 1.0.0 to 1.0.1"), std::string::npos) << start->err();
  EXPECT_EQ(read_file(running()), read_file(candidate()));
  Process sh({"/bin/sh", "-c", ". \"$1\" && printf '%s' \"$YAV\"", "sh", env_file().string()},
             sandbox_options(box_));
  ASSERT_EQ(sh.wait_exit(), 0);
  EXPECT_EQ(sh.out(), candidate().string());
}

TEST_F(VersionSwitch, SessionStartsKeepEveryLineOtherHooksAppendMeanwhile) {
  install_usable_candidate();
  std::ofstream(env_file()).flush();
  // Other plugins' SessionStart hooks append to the same file the whole time, numbering
  // their lines, until told to stop; each says how many lines it wrote.
  const fs::path stop = box_.root() / "stop-appending";
  std::vector<std::unique_ptr<Process>> appenders;
  for (int k = 0; k < 4; ++k) {
    const std::string script = fmt::format(
        "i=0; while [ ! -e '{}' ]; do echo \"export OTHER_{}_$i=1\" >> '{}'; i=$((i+1)); done; "
        "echo $i",
        stop.string(), k, env_file().string());
    appenders.push_back(std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", script}, sandbox_options(box_)));
  }
  // Rounds of three session starts at once, switching to the newer version (a start that
  // begins after another's switch runs the newer program, which has nothing to switch to).
  for (int round = 0; round < 5; ++round) {
    install_running();
    std::vector<std::unique_ptr<Process>> starts;
    for (int s = 0; s < 3; ++s) starts.push_back(start_session());
    std::string errs;
    for (auto& s : starts) {
      ASSERT_EQ(s->wait_exit(std::chrono::minutes(1)), 0) << s->err();
      errs += s->err();
    }
    // Whichever start ran the older program first switched; the others may already run
    // the newer one.
    EXPECT_NE(errs.find("upgrading from 1.0.0 to 1.0.1"), std::string::npos) << errs;
  }
  std::ofstream(stop).flush();
  std::set<std::string> lines;
  for (auto& a : appenders) ASSERT_EQ(a->wait_exit(std::chrono::minutes(1)), 0);
  {
    std::ifstream in(env_file());
    for (std::string line; std::getline(in, line);) lines.insert(line);
  }
  int written = 0;
  int lost = 0;
  for (int k = 0; k < 4; ++k) {
    const int n = std::stoi(appenders[k]->out());
    written += n;
    for (int i = 0; i < n; ++i) {
      if (!lines.count(fmt::format("export OTHER_{}_{}=1", k, i))) ++lost;
    }
  }
  EXPECT_GT(written, 0);
  EXPECT_EQ(lost, 0) << "of " << written;
  EXPECT_TRUE(lines.count("export YAV=\"" + candidate().string() + "\""));
}

}  // namespace
}  // namespace yav::e2e
