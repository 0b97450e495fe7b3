#include "store/stamp.h"

#include <gtest/gtest.h>

#include <string>

#include "store/support/store_fixture.h"

namespace yav::store {
namespace {

using testing::StoreTest;

const Stamp kMinimal{"m", "p", std::nullopt, std::nullopt, std::nullopt};
const Stamp kFull{"m", "p", "b", "abc", "s"};

TEST(StampRendering, EventAttrs) {
  EXPECT_EQ(event_attrs(kMinimal), R"( machine="m" project="p")");
  EXPECT_EQ(event_attrs(kFull),
            R"( machine="m" project="p" branch="b" head_sha="abc" head_subject="s")");
  Stamp hostile = kMinimal;
  hostile.head_subject = R"(feat: <script> "x" & y)";
  hostile.branch = "";
  EXPECT_EQ(
      event_attrs(hostile),
      R"( machine="m" project="p" branch="" head_subject="feat: &lt;script&gt; &quot;x&quot; &amp; y")");
}

TEST(StampRendering, CommitTrailers) {
  EXPECT_EQ(commit_trailers(kMinimal, TrailerScope::Agent), "Machine: m\nProject: p");
  EXPECT_EQ(commit_trailers(kFull, TrailerScope::Project),
            "Machine: m\nBranch: b\nHead-SHA: abc\nHead-Subject: s");
  Stamp multi = kFull;
  multi.head_subject = "one  \ntwo\nthree";
  multi.machine = "box\r\nevil: injected";
  EXPECT_EQ(commit_trailers(multi, TrailerScope::Agent),
            "Machine: box\nProject: p\nBranch: b\nHead-SHA: abc\nHead-Subject: one");
}

TEST(StampRendering, YamlFrontmatter) {
  EXPECT_EQ(yaml_frontmatter(kMinimal), "---\nmachine: m\nproject: p\n---\n");
  EXPECT_EQ(yaml_frontmatter(kFull),
            "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
  const std::pair<const char*, const char*> quotes[] = {
      {"", ""},
      {"ab", "ab"},
      {" ab", "\" ab\""},
      {"ab ", "\"ab \""},
      {"\tab", "\tab"},
      {"-x 'y'", "-x 'y'"},
      {"#comment", "\"#comment\""},
      {"feat: refactor", "\"feat: refactor\""},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
  };
  for (const auto& [value, want] : quotes) EXPECT_EQ(yaml_quote(value), want) << value;
}

TEST(StampRendering, SubjectCuts) {
  EXPECT_EQ(cap_subject_72(std::string(100, 'a')), std::string(72, 'a') + "\u2026");
  EXPECT_EQ(cap_subject_72(std::string(72, 'a')), std::string(72, 'a'));
  EXPECT_EQ(cap_subject_72("first line\nsecond line"), "first line");
  EXPECT_EQ(cap_subject_72("  padded \r\nmore"), "padded");
  std::string emoji;
  for (int i = 0; i < 80; ++i) emoji += "\U0001F600";
  std::string want;
  for (int i = 0; i < 72; ++i) want += "\U0001F600";
  EXPECT_EQ(cap_subject_72(emoji), want + "\u2026");
  EXPECT_EQ(first_line("  lead kept  \nnext"), "  lead kept");
  EXPECT_EQ(first_line(""), "");
}

class StampTest : public StoreTest {};

TEST_F(StampTest, InsideARepository) {
  const auto repo = make_repo("my-project");
  std::filesystem::create_directories(repo / "sub");
  const Stamp s = stamp_in(repo / "sub");
  EXPECT_EQ(s.machine, "host1");
  EXPECT_EQ(s.project, "my-project");
  EXPECT_EQ(s.branch, "main");
  ASSERT_TRUE(s.head_sha);
  EXPECT_EQ(s.head_sha->size(), 40u);
  EXPECT_EQ(s.head_sha->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.head_subject, "first commit");
}

// The stamp asks the user's project repository, whose configuration may name programs: a
// signature check (`gpg.program` behind `log.showSignature`) and an fsmonitor never run for it,
// and the stamp is whole all the same.
TEST_F(StampTest, ProgramsNamedByTheProjectConfigurationNeverRun) {
  const auto repo = make_repo("signed");
  const std::string tree = git(repo, {"rev-parse", "HEAD^{tree}"});
  const std::string parent = git(repo, {"rev-parse", "HEAD"});
  testing::write_file(root() / "commit.txt",
                      "tree " + tree + "\nparent " + parent +
                          "\nauthor a <a@b> 1700000000 +0000\ncommitter a <a@b> 1700000000 +0000\n"
                          "gpgsig -----BEGIN PGP SIGNATURE-----\n \n x\n -----END PGP "
                          "SIGNATURE-----\n\nsigned subject\n");
  const std::string signed_commit =
      git(repo, {"hash-object", "-t", "commit", "-w", (root() / "commit.txt").string()});
  git(repo, {"update-ref", "HEAD", signed_commit});
  const auto marker = root() / "ran";
  fake_tool("planted", "touch '" + marker.string() + "'; exit 1");
  git(repo, {"config", "gpg.program", (root() / "bin" / "planted").string()});
  git(repo, {"config", "log.showSignature", "true"});
  git(repo, {"config", "core.fsmonitor", (root() / "bin" / "planted").string()});
  // Plain git runs it: the plant works.
  git(repo, {"log", "-1", "--pretty=%s"});
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);

  const Stamp s = stamp_in(repo);
  EXPECT_EQ(s.head_subject, "signed subject");
  EXPECT_EQ(s.head_sha, signed_commit);
  EXPECT_EQ(commits_since_in(repo, parent).count, 1u);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(StampTest, OutsideARepositoryWarnsOncePerProcess) {
  const auto plain = root() / "plain-dir";
  std::filesystem::create_directories(plain);
  // GIT_CEILING_DIRECTORIES keeps the test's own checkout out of the lookup.
  testing::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", root().string());
  // A fresh process, so that no earlier test has printed the once-per-process warning.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const Stamp a = stamp_in(plain);
        const Stamp b = stamp_in(plain);
        const bool as_expected = a.project == "plain-dir" && !a.branch && !a.head_sha &&
                                 !a.head_subject && !a.machine.empty() && a == b;
        std::exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^WARNING: git unavailable / timed out \\(>500ms\\); stamping machine\\+project "
      "only\n$");
}

}  // namespace
}  // namespace yav::store
