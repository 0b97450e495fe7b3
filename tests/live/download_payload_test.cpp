#include "live/download_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "live/commands.h"
#include "live/drift_suppression.h"
#include "live/support/live_fixture.h"
#include "platform/system.h"
#include "store/payload_commit.h"
#include "store/worktree.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::write_file;

class DownloadPayload : public testing::LiveTest {
 protected:
  // A repository "demo" whose main branch has the commit "s"; branch dev adds two more, the
  // last one "t", and is checked out. Returns the sha of "s".
  std::string demo_repo() {
    repo_ = root() / "demo";
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    git(repo_, {"commit", "-q", "--allow-empty", "-m", "s"});
    std::string base = git(repo_, {"rev-parse", "HEAD"});
    git(repo_, {"checkout", "-q", "-b", "dev"});
    git(repo_, {"commit", "-q", "--allow-empty", "-m", "middle"});
    git(repo_, {"commit", "-q", "--allow-empty", "-m", "t"});
    head_ = git(repo_, {"rev-parse", "HEAD"});
    return base;
  }
  void store_context(const std::string& id, const std::string& text) {
    write_file(agent_dir(id) / "live_context.md", text);
  }

  fs::path repo_;
  std::string head_;
};

TEST_F(DownloadPayload, WorkedExampleWithDrift) {
  store::testing::ScopedEnv machine("COMPUTERNAME", "m");
  std::string base = demo_repo();
  write_file(agent_dir("alpha") / "memformat.xml", "<doc/>\n");
  store_context("alpha", "---\nmachine: m\nproject: demo\nbranch: main\nhead_sha: " + base +
                             "\nhead_subject: s\n---\n# Notes\n");
  enter(repo_);
  auto payload = download_payload("alpha");
  ASSERT_TRUE(payload);
  const std::string expected =
      "<memformat>\n<doc/>\n</memformat>\n\n"
      "<psyche-stamp machine=\"m\" project=\"demo\" branch=\"main\" head_sha=\"" +
      base +
      "\" head_subject=\"s\"/>\n"
      "<current machine=\"m\" project=\"demo\" branch=\"dev\" head_sha=\"" +
      head_ + "\" head_subject=\"t\" commits_since=\"2\" commits_unpulled=\"0\"/>\n" +
      std::string(kDriftDirective) + "# Notes\n";
  EXPECT_EQ(*payload, expected);
  EXPECT_EQ(kDriftDirective.size(), 472u);
}

TEST_F(DownloadPayload, SuppressionMarkerRemovesOnlyTheDirective) {
  store::testing::ScopedEnv machine("COMPUTERNAME", "m");
  std::string base = demo_repo();
  store_context("alpha", "---\nmachine: m\nproject: demo\nbranch: main\nhead_sha: " + base +
                             "\nhead_subject: s\n---\nbody\n");
  enter(repo_);
  auto before = download_payload("alpha");
  ASSERT_TRUE(before);
  ASSERT_NE(before->find("<!-- ATTENTION SELF"), std::string::npos);
  ASSERT_TRUE(suppress_drift_result("alpha", "demo"));
  auto after = download_payload("alpha");
  ASSERT_TRUE(after);
  std::string without = *before;
  without.erase(without.find(kDriftDirective), kDriftDirective.size());
  EXPECT_EQ(*after, without);
}

TEST_F(DownloadPayload, DriftNeedsTheSameProjectAndAChangedBranchShaOrMachine) {
  const store::Stamp current{"m", "demo", "dev", "def", "t"};
  struct Case {
    const char* name;
    store::Stamp stored;
    bool drift;
  };
  const Case cases[] = {
      {"same everywhere", {"m", "demo", "dev", "def", "other subject"}, false},
      {"other project", {"x", "other", "main", "abc", "s"}, false},
      {"branch", {"m", "demo", "main", "def", "t"}, true},
      {"head sha", {"m", "demo", "dev", "abc", "t"}, true},
      {"machine", {"m2", "demo", "dev", "def", "t"}, true},
      {"absent branch", {"m", "demo", {}, "def", "t"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_drifted(c.stored, current), c.drift) << c.name;
}

TEST_F(DownloadPayload, NothingStoredIsNoPayload) {
  enter(root() / "plain");
  // Outside a repository the stamp would warn on its first use: with nothing stored it is
  // never taken.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(download_payload("ghost"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("stamping"), std::string::npos);
  EXPECT_EQ(download_payload_for_injection("ghost"), std::nullopt);
  EXPECT_EQ(download_payload("../etc"), std::nullopt);
  EXPECT_FALSE(fs::exists(home() / "etc"));
}

// Stored files that are links (planted, or pulled from another machine) would print a file
// from anywhere into the agent's context.
TEST_F(DownloadPayload, StoredFilesThatAreLinksAreNeverRead) {
  enter(root() / "plain");
  write_file(root() / "secret", "outside text\n");
  fs::create_directories(agent_dir("ghost"));
  fs::create_symlink(root() / "secret", agent_dir("ghost") / "live_context.md");
  fs::create_symlink(root() / "secret", agent_dir("ghost") / "memformat.xml");
  const auto payload = download_payload("ghost");
  EXPECT_EQ(payload.value_or("").find("outside text"), std::string::npos) << *payload;
}

TEST_F(DownloadPayload, BodyWithoutFrontBlockAndProjectSection) {
  fs::path repo = make_repo("proj");
  store_context("alpha",
                "<!-- qvl:source=direct qvl:routed_at=2026-01-01T00:00:00Z -->\n"
                "---\nmachine: m\nproject: proj\n---\n## Status\nrunning\n");
  write_file(project_dir("proj") / "alpha.md",
             "---\nnote: kept\n---\n<!-- qvl:source=llm qvl:routed_at=x -->\nPROJECT BODY\n");
  enter(repo);
  auto payload = download_payload("alpha");
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->starts_with("<current "));
  EXPECT_EQ(payload->find("<psyche-stamp"), std::string::npos);
  EXPECT_EQ(payload->find("ATTENTION"), std::string::npos);
  EXPECT_TRUE(
      payload->ends_with("/>\n## Status\nrunning\n"
                         "<project-context-resolved name=\"proj\"/>\n"
                         "---\nnote: kept\n---\nPROJECT BODY\n"))
      << *payload;
}

TEST_F(DownloadPayload, InjectionFormDropsThePulseLog) {
  enter(root() / "plain");
  write_file(agent_dir("alpha") / "memformat.xml", "<m/>\n");
  store_context("alpha", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
  auto full = download_payload("alpha");
  auto injected = download_payload_for_injection("alpha");
  ASSERT_TRUE(full && injected);
  EXPECT_NE(full->find("pulse two"), std::string::npos);
  EXPECT_TRUE(injected->starts_with("<memformat>\n<m/>\n</memformat>\n"));
  EXPECT_TRUE(injected->ends_with("## Status\nrunning\n")) << *injected;
}

TEST_F(DownloadPayload, PendingDropFileIsShownAndStoredOnceAcrossDownloads) {
  fs::path project = root() / "plain";
  enter(project);
  store_context("alpha", "# baseline\n");
  write_file(project / ".claude" / "alpha-commune.md", "hello");
  store::testing::age_file(project / ".claude" / "alpha-commune.md", 0);
  auto first = download_payload("alpha");
  auto second = download_payload("alpha");
  ASSERT_TRUE(first && second);
  const std::string section_head = "\n## Pending Commune (written ";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(*first, section_head), 1u);
  EXPECT_EQ(count(*second, section_head), 1u);
  EXPECT_EQ(count(read_text(agent_dir("alpha") / "live_context.md"), section_head), 1u);
  EXPECT_TRUE(fs::exists(project / ".claude" / "alpha-commune.md"));
}

TEST_F(DownloadPayload, OnlyAPendingDropFileMakesAPayload) {
  fs::path project = root() / "plain";
  enter(project);
  write_file(project / ".claude" / "alpha-signoff.md", "bye\n");
  auto payload = download_payload("alpha");
  ASSERT_TRUE(payload);
  EXPECT_NE(payload->find("## Pending Signoff (written "), std::string::npos);
}

// What `live psyche-download` answers: its standard output, its standard error, its status.
struct Answer {
  std::string out;
  std::string err;
  int status = -1;
};
Answer run_download(const std::string& id) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Answer answer;
  answer.status = run_psyche_download(id);
  answer.out = ::testing::internal::GetCapturedStdout();
  answer.err = ::testing::internal::GetCapturedStderr();
  return answer;
}

// An agent whose worktree folder was replaced by a file: the download mends the worktree
// before it reads, so the context committed on the agent's branch is in this very answer.
TEST_F(DownloadPayload, AWorktreeReplacedByAFileGivesTheCommittedContextAtOnce) {
  enter(make_repo("proj"));
  ASSERT_TRUE(store::ensure_agent_worktree("alpha"));
  write_file(agent_dir("alpha") / "memformat.xml", "<m/>\n");
  store_context("alpha", "remember this\n");
  ASSERT_TRUE(store::commit_agent_payload("alpha", {"memformat.xml", "live_context.md"}, "ctx"));
  write_file(project_dir("proj") / "alpha.md", "PROJECT BODY\n");
  fs::remove_all(agent_dir("alpha"));
  write_file(agent_dir("alpha"), "in the way\n");

  const Answer answer = run_download("alpha");
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_TRUE(answer.out.starts_with("<memformat>\n<m/>\n</memformat>\n")) << answer.out;
  EXPECT_NE(answer.out.find("/>\nremember this\n<project-context-resolved name=\"proj\"/>\n"
                            "PROJECT BODY\n"),
            std::string::npos)
      << answer.out;
  EXPECT_EQ(answer.err.find("STORE_FAILED"), std::string::npos) << answer.err;
  // The file that was in the way stays beside the worktree, and is named once.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(tracked() / "agents"))
    if (entry.path().filename().string().starts_with("alpha.salvage-")) aside.push_back(entry);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside.front()), "in the way\n");
  EXPECT_NE(answer.err.find("tracked: salvage could not list " + aside.front().string() +
                            ", which stays there: "),
            std::string::npos)
      << answer.err;
  EXPECT_EQ(run_download("alpha").err, "");
}

// A worktree that git left half made (its records locked "initializing", nothing checked out,
// as an add stopped between the two leaves it) and whose folder was then deleted: the
// download mends it on its own, so the first answer is what is stored on the agent's branch,
// never a store that could not be set up.
TEST_F(DownloadPayload, AHalfMadeWorktreeWhoseFolderIsGoneIsMendedWithoutAWord) {
  const fs::path repo = make_repo("proj");
  struct Case {
    std::string id;
    std::string stored;  // committed on the branch before the worktree was lost; "" for none
  };
  for (const Case& c : {Case{"gone-empty", ""}, Case{"gone-stored", "remember this\n"}}) {
    SCOPED_TRACE(c.id);
    enter(root());
    const fs::path seed = tracked() / "seed";
    ASSERT_TRUE(store::ensure_agent_worktree(c.id));
    if (!c.stored.empty()) {
      store_context(c.id, c.stored);
      ASSERT_TRUE(store::commit_agent_payload(c.id, {"live_context.md"}, "ctx"));
    }
    git(seed, {"worktree", "remove", "--force", agent_dir(c.id).string()});
    git(seed, {"worktree", "add", "-q", "--no-checkout", "--lock", "--reason", "initializing",
               agent_dir(c.id).string(), "a-" + c.id});
    ASSERT_TRUE(fs::exists(seed / "worktrees" / c.id / "locked"));
    fs::remove_all(agent_dir(c.id));

    enter(repo);
    const Answer answer = run_download(c.id);
    EXPECT_EQ(answer.err.find("STORE_FAILED"), std::string::npos) << answer.err;
    EXPECT_EQ(answer.status, 0) << answer.err;
    if (c.stored.empty()) {
      EXPECT_EQ(answer.out, "");
      EXPECT_TRUE(answer.err.ends_with("NO-CONTEXT:" + c.id + " (no stored context)\n"))
          << answer.err;
    } else {
      EXPECT_NE(answer.out.find("/>\n" + c.stored), std::string::npos) << answer.out;
    }
    EXPECT_TRUE(store::worktree_is_ready(store::WorktreeScope::Agent, c.id));
  }
}

// A slice that is stored but does not read is said in a STORE_FAILED line, whatever else the
// payload holds, and the status says the download failed; NO-CONTEXT stays for an agent with
// nothing stored. The injected form carries the same line ahead of what was read.
TEST_F(DownloadPayload, WhatIsStoredButUnreadableIsSaidBesideThePayload) {
  const std::string not_utf8 = "caf\xe9\n";
  const std::string bad_bytes = std::make_error_code(std::errc::illegal_byte_sequence).message();
  auto failed = [](const std::string& id, const std::string& what, const std::string& why) {
    return "STORE_FAILED:" + id + " (" + what + " not readable \u2014 " + why + ")";
  };
  // Each case arranges agent `id` (its worktree made, the project file "PROJECT BODY"
  // written) and gives the line it expects (or its start), or none.
  struct Case {
    std::string id;
    std::function<std::string(const std::string& id)> arrange;
  };
  const fs::path repo = make_repo("proj");
  const Case cases[] = {
      {"a-context-not-utf8",
       [&](const std::string& id) {
         store_context(id, not_utf8);
         return failed(id, "stored context",
                       (agent_dir(id) / "live_context.md").string() + ": " + bad_bytes);
       }},
      {"a-context-folder",
       [&](const std::string& id) {
         fs::create_directories(agent_dir(id) / "live_context.md" / "inside");
         // The reason is the platform's own words.
         const std::string line =
             failed(id, "stored context", (agent_dir(id) / "live_context.md").string() + ": ");
         return line.substr(0, line.size() - 1);
       }},
      {"a-memformat-not-utf8",
       [&](const std::string& id) {
         write_file(agent_dir(id) / "memformat.xml", not_utf8);
         store_context(id, "remember this\n");
         return failed(id, "stored context",
                       (agent_dir(id) / "memformat.xml").string() + ": " + bad_bytes);
       }},
      {"a-project-not-utf8",
       [&](const std::string& id) {
         store_context(id, "remember this\n");
         write_file(project_dir("proj") / (id + ".md"), not_utf8);
         return failed(id, "project context of proj",
                       (project_dir("proj") / (id + ".md")).string() + ": " + bad_bytes);
       }},
      {"a-nothing-stored",
       [&](const std::string& id) {
         fs::remove(project_dir("proj") / (id + ".md"));
         return std::string();
       }},
      // A whole worktree holds all that is stored, git or no git.
      {"a-whole-no-git",
       [&](const std::string& id) {
         fs::remove(project_dir("proj") / (id + ".md"));
         hide_git();
         return std::string();
       }},
      {"a-worktree-a-file-no-git",
       [&](const std::string& id) {
         fs::remove_all(agent_dir(id));
         write_file(agent_dir(id), "in the way\n");
         hide_git();
         return failed(id, "stored context",
                       "the history store could not be set up: git unavailable \u2014 "
                       "tracked-dir not versioned");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Git that a case hides comes back for the next one.
    const store::testing::ScopedEnv path("PATH", platform::get_env("PATH"));
    enter(root());
    ASSERT_TRUE(store::ensure_agent_worktree(c.id));
    write_file(project_dir("proj") / (c.id + ".md"), "PROJECT BODY\n");
    const std::string line = c.arrange(c.id);
    enter(repo);
    const Answer answer = run_download(c.id);
    const auto injected = download_payload_for_injection(c.id);
    if (line.empty()) {
      EXPECT_EQ(answer.status, 0);
      EXPECT_EQ(answer.out, "");
      EXPECT_EQ(answer.err, "NO-CONTEXT:" + c.id + " (no stored context)\n");
      EXPECT_EQ(injected, std::nullopt);
      continue;
    }
    EXPECT_EQ(answer.status, 1);
    const auto at = answer.err.find(line);
    ASSERT_NE(at, std::string::npos) << answer.err;
    EXPECT_EQ(answer.err.find("NO-CONTEXT"), std::string::npos) << answer.err;
    EXPECT_NE(answer.out.find("<current "), std::string::npos) << answer.out;
    ASSERT_TRUE(injected);
    EXPECT_TRUE(injected->starts_with(answer.err.substr(at, answer.err.find('\n', at) + 1 - at)))
        << *injected;
    EXPECT_NE(injected->find(")\n<"), std::string::npos) << *injected;
  }
}

}  // namespace
}  // namespace yav::live
