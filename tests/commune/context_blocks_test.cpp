/*
 * Tests the current-context blocks built for a Self and how its project name is resolved. Every
 * test enters a directory in the LiveTest home and writes perch records or context files. It then
 * checks the exact block text or the stamp from resolve_self_project_stamp.
 */
#include "commune/context_blocks.h"

#include <gtest/gtest.h>

#include <string>

#include "commune/self_project_stamp.h"
#include "commune/support/perch_record.h"
#include "live/support/live_fixture.h"

namespace yav::commune {
namespace {

namespace fs = std::filesystem;
using store::testing::write_file;

class ContextBlocks : public live::testing::LiveTest {};

TEST_F(ContextBlocks, FirstCommuneTextsAndStoredBodies) {
  // With no context files and no repository, each block shows its first-commune text, and the
  // project is named after the entered directory.
  enter(root() / "outside_repo");
  // The current directory has no repository: its own name is the project.
  EXPECT_EQ(build_current_context_blocks("alpha"),
            "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)\n\n"
            "CURRENT_PROJECT_CONTEXT (name=outside_repo):\n(none \u2014 first commune in project)");
  // These are byte lengths: each em dash takes three bytes in UTF-8.
  EXPECT_EQ(kFirstCommune.size(), 24u);
  EXPECT_EQ(kFirstCommuneInProject.size(), 35u);

  // The live block keeps the front matter but drops the marker line. Its trailing line feed plus
  // the blank line between blocks makes three line feeds.
  write_file(agent_dir("alpha") / "live_context.md",
             "---\nmachine: m\n---\n<!-- qvl:source=direct qvl:routed_at=t -->\nAGENT BODY\n");
  write_file(project_dir("outside_repo") / "alpha.md",
             "<!-- qvl:source=llm qvl:routed_at=t -->\n"
             "PROJECT BODY MARKER\n");
  EXPECT_EQ(build_current_context_blocks("alpha"),
            "CURRENT_LIVE_CONTEXT:\n---\nmachine: m\n---\nAGENT BODY\n\n\n"
            "CURRENT_PROJECT_CONTEXT (name=outside_repo):\nPROJECT BODY MARKER\n");
}

TEST_F(ContextBlocks, ProjectFromTheSelfsRecordedDirectory) {
  // The recorded subfolder resolves to its repository's name, even though the process stands in
  // another directory.
  fs::path repo = make_repo("my_resolved_repo");
  testing::write_self_perch(home(), "alpha", repo / "sub");
  fs::create_directories(repo / "sub");
  enter(root() / "other");
  const std::string blocks = build_current_context_blocks("alpha");
  EXPECT_NE(blocks.find("CURRENT_PROJECT_CONTEXT (name=my_resolved_repo):\n(none \u2014 first "
                        "commune in project)"),
            std::string::npos)
      << blocks;
  EXPECT_EQ(resolve_self_project_stamp("alpha").project, "my_resolved_repo");
}

TEST_F(ContextBlocks, TheHistoryStoreIsNeverTheProject) {
  // At the history store the project block is left out, and the stamp's project is empty while its
  // machine is still filled.
  testing::write_self_perch(home(), "alpha", tracked());
  enter(tracked());
  EXPECT_EQ(build_current_context_blocks("alpha"),
            "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)");
  store::Stamp stamp = resolve_self_project_stamp("alpha");
  EXPECT_EQ(stamp.project, "");
  EXPECT_EQ(stamp.machine, "host1");
}

TEST_F(ContextBlocks, StampLayers) {
  fs::path tracked_repo = make_repo("tracked");
  // A string project counts only when there is no usable cwd. A cwd at the store, or any empty,
  // non-string or unparsable record, falls back to the current directory's name, here cwdproj.
  const struct {
    const char* name;
    std::string record;
    std::string project;
  } cases[] = {
      {"legacy project without cwd", R"({"project":"legacy"})", "legacy"},
      {"legacy tracked without cwd", R"({"project":"tracked"})", "tracked"},
      {"legacy tracked, cwd is the store",
       R"({"project":"tracked","cwd":")" + tracked().string() + "\"}", "cwdproj"},
      {"legacy tracked, cwd is a repository named tracked",
       R"({"project":"tracked","cwd":")" + tracked_repo.string() + "\"}", "tracked"},
      {"empty project", R"({"project":""})", "cwdproj"},
      {"number", R"({"project":5})", "cwdproj"},
      {"array", R"(["project"])", "cwdproj"},
      {"not JSON", "project", "cwdproj"},
  };
  enter(root() / "cwdproj");
  for (const auto& c : cases) {
    write_file(home() / "yavery" / "alpha" / "info.json", c.record);
    EXPECT_EQ(resolve_self_project_stamp("alpha").project, c.project) << c.name;
  }
}

}  // namespace
}  // namespace yav::commune
