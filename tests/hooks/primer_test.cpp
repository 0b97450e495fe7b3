/*
 * Checks that the primer body for a version matches a golden file byte for byte, that taking the
 * primer leaves a record so later calls get nothing, and that only the first SessionStart context
 * in a home includes the body.
 */
#include "hooks/primer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hooks/session_start.h"
#include "hooks/support/temp_home.h"

namespace yav::hooks {
namespace {

TEST(Primer, BlockIsTheGoldenTextForTheVersion) {
  std::ifstream in(std::string(YAV_SOURCE_DIR) + "/tests/hooks/golden/primer-1.11.22.txt",
                   std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  const std::string block = build_primer_body("1.11.22");
  // The size is checked apart from the text, so a change in length shows up as a plain number.
  EXPECT_EQ(block.size(), 1603u);
  EXPECT_EQ(block, golden.str());
  // The body must hold no escape byte (0x1b).
  EXPECT_EQ(block.find('\x1b'), std::string::npos);
  EXPECT_NE(build_primer_body("2.0.0").find("  <version>2.0.0</version>\n"), std::string::npos);
}

TEST(Primer, GivenOncePerMachine) {
  test::TempHome home;
  ASSERT_TRUE(take_primer_once("1.11.22").has_value());
  EXPECT_TRUE(std::filesystem::exists(primer_record_path()));
  // A newer version gets nothing either: once the record exists, every later call returns no
  // value.
  EXPECT_FALSE(take_primer_once("1.11.22").has_value());
  EXPECT_FALSE(take_primer_once("1.11.23").has_value());
}

TEST(Primer, JoinsOnlyTheFirstSessionStartsContext) {
  test::TempHome home;
  SessionStartServices services;
  services.program_version = "1.11.22";
  const std::string input =
      R"({"session_id":"0b9c2d1e-1111-4222-8333-944455556666","source":"startup"})";
  const std::string first = session_start_context(input, services).text;
  EXPECT_NE(first.find(build_primer_body("1.11.22")), std::string::npos) << first;
  const std::string second = session_start_context(input, services).text;
  // The second start, with the same input, finds the record from the first and leaves the primer
  // tag out.
  EXPECT_EQ(second.find("<qvl-primer>"), std::string::npos) << second;
}

}  // namespace
}  // namespace yav::hooks
