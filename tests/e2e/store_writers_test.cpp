// Writers of one agent's stored context at the same moment, and a pull beside them: every
// acknowledged note stays in the file and reaches a commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;

// Generous: the processes of a test queue for one lock on a machine that may be busy.
constexpr std::chrono::milliseconds kLongWait{180000};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

class StoreWriters : public ::testing::Test {
 protected:
  fs::path agent() const { return box_.home() / "psyches/tracked/agents/alpha"; }
  fs::path seed() const { return box_.home() / "psyches/tracked/seed"; }

  Process::Options options(const fs::path& cwd) const {
    Process::Options o = sandbox_options(box_);
    // The sync remote of these tests is a repository on the local disk. They are about
    // writers beside each other, not about how long git may take.
    o.env = box_.environment({{"COMPUTERNAME", "m"},
                              {"YAV_TEST_LOCAL_REMOTES", "1"},
                              {kProgramLimitFactor, kPatientFactor}});
    o.cwd = cwd;
    return o;
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 const fs::path& cwd = {}) const {
    std::vector<std::string> argv{yav_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, options(cwd.empty() ? box_.project() : cwd));
  }
  std::unique_ptr<Process> amend(const std::string& note) const {
    return start({"live", "amend-signoff", "alpha", note});
  }
  // Runs real git in `dir`; its standard output.
  std::string git(const fs::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, options(box_.project()));
    EXPECT_EQ(p.wait_exit(kLongWait), 0) << args.front() << ": " << p.err();
    return p.out();
  }
  std::string committed() const { return git(agent(), {"show", "HEAD:live_context.md"}); }

  // Each note was answered AMENDED, is in the file once, and is committed unless its own
  // process said the commit failed (it may, on a machine too busy for git's time limits).
  void expect_kept(std::vector<std::unique_ptr<Process>>& amends,
                   const std::vector<std::string>& notes) {
    std::vector<int> codes;
    for (auto& p : amends) codes.push_back(p->wait_exit(kLongWait));
    const std::string text = read_file(agent() / "live_context.md");
    const std::string head = committed();
    for (std::size_t i = 0; i < notes.size(); ++i) {
      EXPECT_EQ(codes[i], 0) << amends[i]->err();
      EXPECT_EQ(amends[i]->out(), "AMENDED:alpha (note appended to the stored context)\n");
      EXPECT_EQ(count_of(text, "\n" + notes[i] + "\n"), 1u) << notes[i];
      if (head.find("\n" + notes[i] + "\n") == std::string::npos) {
        EXPECT_NE(amends[i]->err().find("tracked commit failed"), std::string::npos)
            << notes[i] << " is neither committed nor reported: " << amends[i]->err();
      }
    }
  }

  // The stored context and its worktree, made by one amendment alone: these tests are about
  // writers of an existing store.
  void prime() {
    write_file(agent() / "live_context.md", "# baseline\n");
    auto first = amend("first note");
    ASSERT_EQ(first->wait_exit(kLongWait), 0) << first->err();
    ASSERT_EQ(first->out(), "AMENDED:alpha (note appended to the stored context)\n");
  }

  Sandbox box_;
};

TEST_F(StoreWriters, AmendmentsAtOnceKeepEveryNote) {
  prime();
  std::vector<std::string> notes;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Process>> amends;
    std::vector<std::string> batch;
    for (int i = 0; i < 10; ++i) {
      batch.push_back("note-" + std::to_string(round) + "-" + std::to_string(i));
      amends.push_back(amend(batch.back()));
    }
    expect_kept(amends, batch);
    notes.insert(notes.end(), batch.begin(), batch.end());
  }
  const std::string text = read_file(agent() / "live_context.md");
  EXPECT_TRUE(text.starts_with("# baseline\n")) << text;
  for (const auto& note : notes) EXPECT_EQ(count_of(text, "\n" + note + "\n"), 1u) << note;
}

// A program planted in the store's git configuration never runs: an fsmonitor is switched
// off and the writers go on; a filter makes the store refuse its commits and say why, the
// notes staying on disk.
TEST_F(StoreWriters, ProgramsPlantedInTheStoresConfigurationNeverRun) {
  prime();
  const fs::path marker = box_.root() / "planted-ran";
  const fs::path program = box_.root() / "planted";
  write_file(program, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  git(seed(), {"config", "core.fsmonitor", program.string()});
  auto download = start({"live", "psyche-download", "alpha"});
  ASSERT_EQ(download->wait_exit(kLongWait), 0) << download->err();
  auto second = amend("second note");
  ASSERT_EQ(second->wait_exit(kLongWait), 0) << second->err();
  EXPECT_NE(committed().find("\nsecond note\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));

  git(seed(), {"config", "filter.x.clean", program.string()});
  write_file(agent() / ".gitattributes", "* filter=x\n");
  auto third = amend("third note");
  ASSERT_EQ(third->wait_exit(kLongWait), 0) << third->err();
  EXPECT_NE(third->err().find("sets filter.x.clean"), std::string::npos) << third->err();
  EXPECT_NE(read_file(agent() / "live_context.md").find("\nthird note\n"), std::string::npos);
  EXPECT_EQ(committed().find("\nthird note\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StoreWriters, AmendmentsBesideDownloadsKeepNotesAndPendingSections) {
  prime();
  std::vector<std::unique_ptr<Process>> amends;
  std::vector<std::unique_ptr<Process>> downloads;
  std::vector<std::string> notes;
  for (int i = 0; i < 10; ++i) {
    // Each download runs in a project of its own, whose drop file waits with its own text.
    const fs::path project = box_.root() / ("project-" + std::to_string(i));
    write_file(project / ".claude/alpha-commune.md", "pending-" + std::to_string(i) + "\n");
    notes.push_back("note-" + std::to_string(i));
    amends.push_back(amend(notes.back()));
    downloads.push_back(start({"live", "psyche-download", "alpha"}, project));
  }
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_EQ(downloads[i]->wait_exit(kLongWait), 0) << downloads[i]->err();
    EXPECT_NE(downloads[i]->out().find("\npending-" + std::to_string(i) + "\n"), std::string::npos)
        << downloads[i]->out();
  }
  expect_kept(amends, notes);
  const std::string text = read_file(agent() / "live_context.md");
  const std::string head = committed();
  for (int i = 0; i < 10; ++i) {
    const std::string section = "\npending-" + std::to_string(i) + "\n";
    EXPECT_EQ(count_of(text, section), 1u) << section << text;
    // The download's own commit, or a later writer's, took it in.
    EXPECT_EQ(count_of(head, section), 1u) << section;
  }
}

TEST_F(StoreWriters, APullWaitingOnASilentRemoteHidesNothingFromWriters) {
#ifndef YAV_TEST_OVERRIDES
  GTEST_SKIP() << "this build has no test hooks, so yav refuses the local sync remote this "
                  "test needs";
#endif
  const fs::path remote = box_.root() / "remote.git";
  fs::create_directories(remote);
  git(remote, {"init", "-q", "--bare"});
  write_file(box_.home() / "settings.json",
             R"({"sync":{"state":"enabled","remote_url":"file://)" + remote.string() + R"("}})");
  prime();
  ASSERT_EQ(git(remote, {"log", "-1", "--format=%s", "a-alpha"}),
            "amend-signoff: alpha live_context \u2014 first note\n");

  // Another machine moves the branch on meanwhile.
  const fs::path other = box_.root() / "other";
  git(box_.root(), {"clone", "-q", "-b", "a-alpha", remote.string(), other.string()});
  write_file(other / "memformat.xml", "<from-the-other-machine/>\n");
  git(other, {"add", "memformat.xml"});
  git(other, {"-c", "user.name=o", "-c", "user.email=o@o", "commit", "-q", "-m", "other"});
  git(other, {"push", "-q", "origin", "a-alpha"});

  // From now on the remote answers a fetch only once the test lets it.
  const fs::path started = box_.root() / "fetch-started";
  const fs::path release = box_.root() / "release";
  write_file(box_.root() / "silent-upload-pack",
             "#!/bin/sh\n: > '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                 "' ]; do sleep 0.05; done\nexec git-upload-pack \"$@\"\n");
  fs::permissions(box_.root() / "silent-upload-pack", fs::perms::owner_all);
  // In the user's own configuration: the store refuses such a program in its own.
  git(seed(), {"config", "--file", (box_.root() / "gitconfig").string(), "remote.origin.uploadpack",
               (box_.root() / "silent-upload-pack").string()});

  // An edit no commit has taken yet, as a Psyche leaves one with its own tools.
  { std::ofstream(agent() / "live_context.md", std::ios::app) << "uncommitted edit\n"; }
  auto pull = start({"sync-pull-async", "--agent", "alpha"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, kLongWait));

  // While the pull waits: the context is there to read and to amend, and each amendment is
  // written and committed (its own sync then queues behind the pull).
  auto download = start({"live", "psyche-download", "alpha"});
  ASSERT_EQ(download->wait_exit(kLongWait), 0) << download->err();
  EXPECT_NE(download->out().find("# baseline\n"), std::string::npos) << download->out();
  EXPECT_NE(download->out().find("\nuncommitted edit\n"), std::string::npos) << download->out();
  std::vector<std::unique_ptr<Process>> amends;
  std::vector<std::string> notes;
  for (int i = 0; i < 6; ++i) {
    notes.push_back("note-" + std::to_string(i));
    amends.push_back(amend(notes.back()));
  }
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string log = git(agent(), {"log", "--format=%s"});
        for (const auto& note : notes)
          if (log.find("\u2014 " + note + "\n") == std::string::npos) return false;
        return true;
      },
      kLongWait));

  write_file(release, "");
  EXPECT_EQ(pull->wait_exit(kLongWait), 0);
  expect_kept(amends, notes);

  // The other machine's commit came in, and nothing is put aside anywhere.
  EXPECT_EQ(read_file(agent() / "memformat.xml"), "<from-the-other-machine/>\n");
  EXPECT_EQ(git(agent(), {"stash", "list"}), "");  // the stash is the seed's, shared
  EXPECT_EQ(git(agent(), {"status", "--porcelain", "--", "live_context.md", "memformat.xml"}), "");
  const std::string text = read_file(agent() / "live_context.md");
  EXPECT_EQ(count_of(text, "\nfirst note\n"), 1u);
  EXPECT_EQ(count_of(text, "\nuncommitted edit\n"), 1u);
  EXPECT_EQ(count_of(committed(), "\nuncommitted edit\n"), 1u);
  // Every note reached the remote with the last push.
  const std::string pushed = git(remote, {"show", "a-alpha:live_context.md"});
  for (const auto& note : notes) EXPECT_NE(pushed.find("\n" + note + "\n"), std::string::npos);
  const std::string record = read_file(box_.home() / "settings.json");
  EXPECT_EQ(record.find("unstaged"), std::string::npos) << record;
}

}  // namespace
}  // namespace yav::e2e
