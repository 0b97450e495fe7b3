/*
 * Tests compose_init_signoff_payload, which builds one EVENT element of type init_signoff. The
 * element carries the stamp's fields as attributes. Its body holds the agent's stored live
 * context, the project context for the current folder and an optional final commune, with sections
 * separated by <br> breaks. The fixture enters root/proj, so the project context is looked up
 * under the name proj.
 */
#include "live/init_signoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "live/support/live_fixture.h"

namespace yav::live {
namespace {

using store::testing::write_file;

class InitSignoff : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    // Entering root()/proj is what makes the project section say name=proj and read
    // project_dir("proj").
    enter(root() / "proj");
  }
  // Every stamp field is set, so all five attributes appear after machine and project.
  const store::Stamp full_{"m", "p", "main", "abc", "s"};
};

TEST_F(InitSignoff, WholeEnvelopeWithAndWithoutFinalCommune) {
  const std::string head =
      "<EVENT type=\"init_signoff\" timestamp=\"2026-05-13T22:00:00-07:00\" machine=\"m\" "
      "project=\"p\" branch=\"main\" head_sha=\"abc\" head_subject=\"s\">Signoff initiated by "
      "Self<br><br>CURRENT_LIVE_CONTEXT:<br>(none \u2014 first commune)<br><br>"
      "CURRENT_PROJECT_CONTEXT (name=proj):<br>(none \u2014 first commune in project)";
  // With no final commune, the body ends right after the project section.
  EXPECT_EQ(
      compose_init_signoff_payload("test-id", "2026-05-13T22:00:00-07:00", full_, std::nullopt),
      head + "</EVENT>");
  // Given a final commune, a FINAL COMMUNE section is added, and its text goes in exactly as
  // given: it is not escaped and its newline is not turned into a break.
  EXPECT_EQ(
      compose_init_signoff_payload("test-id", "2026-05-13T22:00:00-07:00", full_, "night\n<b>&amp"),
      head + "<br><br>FINAL COMMUNE:<br>night\n<b>&amp</EVENT>");
}

TEST_F(InitSignoff, StoredContextAndStampAttributes) {
  write_file(agent_dir("a") / "live_context.md",
             "---\nmachine: m\n---\n<!-- qvl:source=direct qvl:routed_at=t -->\nAGENT SIGNOFF "
             "BODY\r\nsecond\n");
  write_file(project_dir("proj") / "a.md", "PROJECT SIGNOFF BODY MARKER");
  const std::string envelope = compose_init_signoff_payload(
      "a", "2026-05-20T01:02:03Z", store::Stamp{"m&", "p\"", {}, {}, {}}, "final commune note");
  // Attribute values are escaped (& becomes &amp; and " becomes &quot;), and unset stamp fields
  // are left out. In the stored context, the front block is kept, the qvl marker line is dropped,
  // each \n becomes <br> and \r is left as it is.
  EXPECT_TRUE(
      envelope.starts_with("<EVENT type=\"init_signoff\" timestamp=\"2026-05-20T01:02:03Z\" "
                           "machine=\"m&amp;\" project=\"p&quot;\">Signoff initiated by "
                           "Self<br><br>CURRENT_LIVE_CONTEXT:<br>---<br>machine: m<br>---<br>"
                           "AGENT SIGNOFF BODY\r<br>second<br><br><br>CURRENT_PROJECT_"
                           "CONTEXT (name=proj):<br>PROJECT SIGNOFF BODY MARKER<br><br>FINAL "
                           "COMMUNE:<br>final commune note</EVENT>"))
      << envelope;
  std::string lower = envelope;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The event tag is checked case-insensitively, and no INIT_SIGNOFF ( heading may appear anywhere
  // in the envelope.
  EXPECT_NE(lower.find("<event type=\"init_signoff\""), std::string::npos);
  EXPECT_EQ(envelope.find("INIT_SIGNOFF ("), std::string::npos);
}

}  // namespace
}  // namespace yav::live
