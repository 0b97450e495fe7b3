/*
 * Tests the per-perch status record kept as <home>/status/<id>.json. write_psyche_status stores a
 * fixed pretty-printed form, and read_psyche_status accepts only a complete record whose three
 * members have the right types. Ids that would leave the status folder are refused. Each test runs
 * in a HomeTest fixture, so the status folder named by status_dir() starts out absent in a fresh
 * scratch home.
 */
#include "home/psyche_status.h"

#include <gtest/gtest.h>

#include "support/perch_tree.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::slurp;
using yav::testing::spit;

// Adds no members: it exists so TEST_F gets HomeTest's scratch home and its QVL_HOME setting.
class PsycheStatusRecord : public yav::testing::HomeTest {};

TEST_F(PsycheStatusRecord, StoresTheFiveLineFormAndReadsItBack) {
  EXPECT_FALSE(fs::exists(home() / "status"));
  // Reading an absent record gives nullopt, yet it still creates the status folder, so a read
  // cannot be assumed to leave the home untouched.
  EXPECT_EQ(read_psyche_status("alpha"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(home() / "status")) << "a read creates the folder";

  PsycheStatus status{3, "alpha-gen3", "2026-05-20T00:00:00Z"};
  ASSERT_TRUE(write_psyche_status("alpha", status).has_value());
  // Comparing the whole text pins the key order, the two-space indent and the absence of a final
  // line break.
  EXPECT_EQ(slurp(home() / "status" / "alpha.json"),
            "{\n"
            "  \"generation\": 3,\n"
            "  \"session_name\": \"alpha-gen3\",\n"
            "  \"last_started\": \"2026-05-20T00:00:00Z\"\n"
            "}");
  EXPECT_EQ(read_psyche_status("alpha"), status);

  // The largest 32-bit generation, a name with quotes, a backslash, a control byte, a tab and
  // non-ASCII bytes, and an empty timestamp exercise escaping and the generation's upper bound.
  PsycheStatus odd{4294967295u, "say \"hi\" \\ \x01\t caf\xc3\xa9", ""};
  ASSERT_TRUE(write_psyche_status("alpha", odd).has_value());
  EXPECT_NE(slurp(home() / "status" / "alpha.json")->find(R"("say \"hi\" \\ \u0001\t caf)"),
            std::string::npos);
  EXPECT_EQ(read_psyche_status("alpha"), odd);
  // After two writes, alpha.json is the only file left, so any temporary file the writer uses must
  // not outlive the store.
  for (const auto& entry : fs::directory_iterator(home() / "status")) {
    EXPECT_EQ(entry.path().filename(), "alpha.json") << "nothing left beside the record";
  }
}

TEST_F(PsycheStatusRecord, ReadsOnlyAWholeWellTypedRecord) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Accepted: surrounding whitespace, any key order, and unknown members, even a repeated unknown
  // one. Refused: a missing member; a negative, fractional (even 3.0), null, quoted or
  // above-4294967295 generation; a null string; a repeated known key; trailing text; empty input;
  // and a non-object.
  const Case cases[] = {
      {R"({"generation":2,"session_name":"s","last_started":"t"})", true},
      {"{\"generation\":2,\"session_name\":\"s\",\"last_started\":\"t\"}\n", true},
      {" \t\r\n{\"last_started\":\"t\",\"generation\":2,\"session_name\":\"s\"} ", true},
      {R"({"generation":2,"session_name":"s","last_started":"t","pid":9,"pid":10})", true},
      {R"({"generation":2,"session_name":"s"})", false},
      {R"({"session_name":"s","last_started":"t"})", false},
      {R"({"generation":-1,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":2.5,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":3.0,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":null,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":"3","session_name":"s","last_started":"t"})", false},
      {R"({"generation":4294967296,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":2,"session_name":null,"last_started":"t"})", false},
      {R"({"generation":2,"generation":2,"session_name":"s","last_started":"t"})", false},
      {R"({"generation":2,"session_name":"s","last_started":"t"} x)", false},
      {"", false},
      {"  \n", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    spit(status_dir() / "beta.json", c.text);
    EXPECT_EQ(read_psyche_status("beta").has_value(), c.readable) << c.text;
  }
}

TEST_F(PsycheStatusRecord, RefusesUnsafeIdsAndReportsStoreErrors) {
  // An id with a parent step is refused by both the path helper and the writer, and nothing
  // appears outside the status folder.
  EXPECT_FALSE(psyche_status_path("../escape").has_value());
  EXPECT_FALSE(write_psyche_status("../escape", {1, "s", "t"}).has_value());
  EXPECT_FALSE(fs::exists(home() / "escape.json"));

  fs::create_directories(status_dir() / "gamma.json");  // a directory in the file's place
  // A directory in the record's place makes the final store fail, reported as an empty result.
  EXPECT_FALSE(write_psyche_status("gamma", {1, "s", "t"}).has_value());
}

}  // namespace
}  // namespace yav::home
