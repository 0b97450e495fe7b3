#include "live/download_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "live/drift_suppression.h"
#include "live/support/live_fixture.h"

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

}  // namespace
}  // namespace yav::live
