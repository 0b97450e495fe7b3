/*
 * Tests append_pending_sections, which reads the project's .claude/<id>-commune.md and
 * <id>-signoff.md drop files. Each one becomes a Pending section headed with the file's modified
 * time, and the sections are appended both to an output string and to the agent's stored
 * live_context.md, which is then committed. Drop files are kept after use. The fixture's drop
 * writes a drop file and pins its modified time to kWritten, so every heading is predictable;
 * stored() is the agent's context file.
 */
#include "live/pending_sections.h"

#include <gtest/gtest.h>

#include <string>

#include "live/support/live_fixture.h"
#include "platform/file_times.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::write_file;

constexpr time_t kWritten = 1778832000;  // 2026-05-15T08:00:00Z

class PendingSections : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    project_ = root() / "proj";
    fs::create_directories(project_);
  }
  void drop(const std::string& kind, const std::string& text) {
    // A drop file sits in the project's own .claude folder and is named after the agent id and the
    // kind.
    const fs::path file = project_ / ".claude" / ("alpha-" + kind + ".md");
    write_file(file, text);
    // Pinning the modified time fixes the heading's time, whenever the test runs.
    ASSERT_TRUE(
        platform::set_modified_time(file, std::chrono::system_clock::from_time_t(kWritten)));
  }
  fs::path stored() const { return agent_dir("alpha") / "live_context.md"; }
  fs::path project_;
};

TEST_F(PendingSections, SectionTexts) {
  const struct {
    // A section starts with a blank line and a heading, and its body ends with exactly one
    // newline. So "hello world" and "hello world\n" give the same section, and empty content gives
    // a heading followed by an empty line.
    std::string content, section;
  } cases[] = {
      {"hello world", "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello world\n"},
      {"hello world\n", "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello world\n"},
      {"", "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        pending_section_text("Pending Commune",
                             DropFile{c.content, std::chrono::system_clock::from_time_t(kWritten)}),
        c.section);
  }
}

TEST_F(PendingSections, NoDropFileChangesNothing) {
  std::string output = "existing payload\n";
  // With no drop file the call returns false and leaves the output as it was; the stored file is
  // not even created.
  EXPECT_FALSE(append_pending_sections(output, project_, "alpha"));
  EXPECT_EQ(output, "existing payload\n");
  EXPECT_FALSE(fs::exists(stored()));
}

TEST_F(PendingSections, BothKindsInOrderIntoOutputAndStoredFile) {
  write_file(stored(), "# baseline\nprior state\n");
  drop("signoff", "signoff body\n");
  drop("commune", "commune body\n");
  std::string output = "</memformat>\n\n";
  ASSERT_TRUE(append_pending_sections(output, project_, "alpha"));
  const std::string sections =
      "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\ncommune body\n"
      "\n## Pending Signoff (written 2026-05-15T08:00:00+00:00)\nsignoff body\n";
  // Commune comes before signoff, even though the signoff was dropped first.
  EXPECT_EQ(output, "</memformat>\n\n" + sections);
  EXPECT_EQ(read_text(stored()), "# baseline\nprior state\n" + sections);
  // Both drop files remain after a successful append.
  EXPECT_TRUE(fs::exists(project_ / ".claude" / "alpha-commune.md"));
  EXPECT_TRUE(fs::exists(project_ / ".claude" / "alpha-signoff.md"));

  std::string no_line_end = "x";
  ASSERT_TRUE(append_pending_sections(no_line_end, project_, "alpha"));
  // An output that does not end in a newline gets one before the sections. The stored file already
  // ends with these exact sections, so they are not appended a second time.
  EXPECT_EQ(no_line_end, "x\n" + sections);
  EXPECT_EQ(read_text(stored()), "# baseline\nprior state\n" + sections);  // not stored twice
}

TEST_F(PendingSections, EachSectionIsStoredAndCommittedEvenWhenAnEarlierOneBeginsTheSame) {
  write_file(stored(), "# baseline\n");
  drop("commune", "pending-10\n");
  std::string first;
  ASSERT_TRUE(append_pending_sections(first, project_, "alpha"));
  // Written in the same second, and its text the start of the earlier one.
  drop("commune", "pending-1\n");
  // The second drop has the same heading time as the first, and its text is the start of the first
  // section. It must still be appended and committed rather than taken as already stored.
  std::string second;
  ASSERT_TRUE(append_pending_sections(second, project_, "alpha"));
  const std::string heading = "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\n";
  const std::string both = "# baseline\n" + heading + "pending-10\n" + heading + "pending-1\n";
  EXPECT_EQ(read_text(stored()), both);
  // One newline is added to the git output before comparing, so the committed file must equal the
  // stored one.
  EXPECT_EQ(git(agent_dir("alpha"), {"show", "HEAD:live_context.md"}) + "\n", both);
  // The commit subject names the agent, the file and the section kind.
  EXPECT_EQ(subjects(agent_dir("alpha"), "HEAD").front(),
            "pending: alpha live_context \u2014 Pending Commune");
}

TEST_F(PendingSections, DropFilesAreReadOnlyInsideTheProjectsOwnClaudeFolder) {
  write_file(root() / "secret", "outside\n");
  fs::create_directories(project_ / ".claude");
  // A drop file that is a symlink is not read.
  fs::create_symlink(root() / "secret", project_ / ".claude" / "alpha-commune.md");
  fs::create_directories(root() / "elsewhere");
  write_file(root() / "elsewhere" / "alpha-signoff.md", "outside too\n");
  fs::path linked_project = root() / "linked";
  fs::create_directories(linked_project);
  // A project whose .claude folder is itself a symlink is not read either, even though a real drop
  // file sits in the target.
  fs::create_directory_symlink(root() / "elsewhere", linked_project / ".claude");
  std::string output;
  EXPECT_FALSE(append_pending_sections(output, project_, "alpha"));
  EXPECT_FALSE(append_pending_sections(output, linked_project, "alpha"));
  // An agent id containing a path part gives false instead of naming a drop file outside the
  // project.
  EXPECT_FALSE(append_pending_sections(output, project_, "../alpha"));
  EXPECT_EQ(output, "");
  EXPECT_FALSE(fs::exists(stored()));
}

TEST_F(PendingSections, UnwritableStoredFileWarnsAndKeepsTheDropFile) {
  drop("commune", "body");
  // A folder at the stored file's path makes the append fail.
  fs::create_directories(stored());  // a folder where the file should be
  std::string output;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(append_pending_sections(output, project_, "alpha"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The warning goes to stderr, is wrapped in terminal colour escapes, names the agent, the kind
  // and the stored path, and ends by saying the drop file is kept for a retry.
  EXPECT_NE(err.find("\x1b[31m\u26a0 psyche-download: failed to append pending commune for alpha "
                     "to " +
                     stored().string() + ": "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(drop file retained for retry)\x1b[0m\n"), std::string::npos) << err;
  // When storing fails, nothing is appended to the output either.
  EXPECT_EQ(output, "");
  // The drop file stays, so a later call can try again.
  EXPECT_TRUE(fs::exists(project_ / ".claude" / "alpha-commune.md"));
}

}  // namespace
}  // namespace yav::live
