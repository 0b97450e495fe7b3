/*
 * Tests the sync section of <home>/settings.json: encoding and decoding SyncState and SyncSettings
 * as standalone JSON text, plus read_sync_settings and write_sync_settings on the file. Decoding
 * is all-or-nothing: one member of the wrong type or range makes the whole record unreadable, and
 * the file reader then returns default SyncSettings. The writer re-prints the whole file, keeps
 * other top-level members and sync's first position, and drops sync members it does not know. It
 * refuses to overwrite a file that is not a readable JSON object, warning on stderr instead.
 */
#include "home/sync_settings.h"

#include <gtest/gtest.h>

#include "support/perch_tree.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::slurp;
using yav::testing::spit;

// This is the exact text the writer produces for the enabled state over a file that held
// other_tool and a declined sync. Every sync member is spelled out with a null or 0 default,
// indents are two spaces, and there is no final line break.
const char* const kSeventeenLines =
    "{\n"
    "  \"other_tool\": {\n"
    "    \"foo\": \"bar\"\n"
    "  },\n"
    "  \"sync\": {\n"
    "    \"state\": \"enabled\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n"
    "    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n"
    "  }\n"
    "}";

// Default settings with only the state changed, for comparing against what the reader returns.
SyncSettings with_state(SyncState state) {
  SyncSettings s;
  s.state = state;
  return s;
}

// Each state encodes as a quoted lowercase word, with remind-later hyphenated. Decoding is
// case-sensitive and refuses the underscore spelling, null, numbers and trailing text.
TEST(SyncSettingsJson, StatesAndRecordsRoundTripThroughTheirStandaloneText) {
  const std::pair<SyncState, const char*> states[] = {
      {SyncState::Unset, "\"unset\""},       {SyncState::Enabled, "\"enabled\""},
      {SyncState::Declined, "\"declined\""}, {SyncState::RemindLater, "\"remind-later\""},
      {SyncState::Failing, "\"failing\""},
  };
  for (const auto& [state, text] : states) {
    EXPECT_EQ(encode_sync_state(state), text);
    EXPECT_EQ(decode_sync_state(text), state) << text;
  }
  for (const char* bad : {"\"Enabled\"", "\"remind_later\"", "null", "1", "\"enabled\" x"}) {
    EXPECT_FALSE(decode_sync_state(bad).has_value()) << bad;
  }

  // Default settings encode compactly with all ten members in a fixed order, and null members are
  // written out, not omitted.
  EXPECT_EQ(encode_sync_settings({}),
            R"({"state":"unset","remote_url":null,"last_prompted_ts":null,"remind_after_ts":null,)"
            R"("acked_ts":null,"consecutive_failures":0,"recovered_aborts":0,)"
            R"("last_failure_ts":null,"last_failure_reason":null,"next_retry_after_ts":null})");
  EXPECT_EQ(decode_sync_settings(encode_sync_settings({})), SyncSettings{});

  SyncSettings failing = with_state(SyncState::Failing);
  failing.last_failure_reason = "remote-404";
  failing.consecutive_failures = 2;
  failing.remote_url = "git@host.example:me/store.git";
  // The largest 32-bit count round-trips alongside the strings and the failing state.
  failing.recovered_aborts = 4294967295u;
  EXPECT_EQ(decode_sync_settings(encode_sync_settings(failing)), failing);
}

TEST(SyncSettingsJson, OneBadMemberMakesTheWholeRecordUnreadable) {
  struct Case {
    const char* text;
    bool readable;
  };
  // An empty object or unknown members read as defaults for the missing fields. Counts must be
  // whole, non-negative, at most 4294967295, and without a fraction (3.0 is refused). state cannot
  // be null, remote_url cannot be a number, and a repeated key, trailing text or a non-object is
  // refused.
  const Case cases[] = {
      {R"({})", true},
      {R"({"state":"declined","unknown":[1,{"x":null}]})", true},
      {R"({"remote_url":null,"consecutive_failures":4294967295})", true},
      {R"({"state":"enabled","consecutive_failures":-1})", false},
      {R"({"state":"enabled","consecutive_failures":null})", false},
      {R"({"state":"enabled","consecutive_failures":2.5})", false},
      {R"({"state":"enabled","consecutive_failures":3.0})", false},
      {R"({"state":"enabled","recovered_aborts":4294967296})", false},
      {R"({"state":"enabled","recovered_aborts":"1"})", false},
      {R"({"state":"Enabled"})", false},
      {R"({"state":null})", false},
      {R"({"remote_url":5})", false},
      {R"({"state":"enabled","state":"declined"})", false},
      {R"({} {})", false},
      {R"("enabled")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_sync_settings(c.text).has_value(), c.readable) << c.text;
  }
}

// settings() is the file that the reader and the writer share.
class SyncSettingsFile : public yav::testing::HomeTest {
 protected:
  fs::path settings() const { return home() / "settings.json"; }
};

// The reader picks sync out of a file with other members. The following write re-prints other_tool
// in the same layout, yields kSeventeenLines, and leaves no .tmp file in the home.
TEST_F(SyncSettingsFile, StoresTheSeventeenLineExampleKeepingOtherMembers) {
  fs::create_directories(home());
  spit(settings(), R"({"other_tool": {"foo": "bar"}, "sync": {"state": "declined"}})");
  EXPECT_EQ(read_sync_settings(), with_state(SyncState::Declined));

  ASSERT_TRUE(write_sync_settings(with_state(SyncState::Enabled)).has_value());
  EXPECT_EQ(slurp(settings()), kSeventeenLines);
  EXPECT_EQ(read_sync_settings(), with_state(SyncState::Enabled));
  for (const auto& entry : fs::directory_iterator(home())) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// A file without sync reads as defaults, and the writer appends sync after the existing members.
// The JSON-escaped non-ASCII character comes back as raw bytes, while the control character stays
// escaped.
TEST_F(SyncSettingsFile, AddsSyncLastAndDropsUnknownSyncMembers) {
  fs::create_directories(home());
  spit(settings(), R"({"other_tool": {}, "z": [1, 2.5, "\u00e9\u0001"]})");
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  ASSERT_TRUE(write_sync_settings(with_state(SyncState::Enabled)).has_value());
  std::string text = *slurp(settings());
  EXPECT_TRUE(
      text.starts_with("{\n  \"other_tool\": {},\n  \"z\": [\n    1,\n    2.5,\n"
                       "    \"\xc3\xa9\\u0001\"\n  ],\n  \"sync\": {\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n  }\n}"));

  // The unknown sync member "extra" is dropped on rewrite, while sync keeps its place ahead of
  // "after".
  spit(settings(), R"({"sync": {"state": "declined", "extra": true}, "after": 1})");
  ASSERT_TRUE(write_sync_settings(with_state(SyncState::Declined)).has_value());
  text = *slurp(settings());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_LT(text.find("\"sync\""), text.find("\"after\"")) << "sync keeps its place";
}

// With sync given twice, the reader takes the last one. The writer stores a single sync in the
// first one's place, leaving mid as the final member.
TEST_F(SyncSettingsFile, ARepeatedSyncReadsTheLastAndIsStoredOnceInTheFirstPlace) {
  fs::create_directories(home());
  spit(settings(),
       R"({"sync": {"state": "declined"}, "mid": 1, "sync": {"state": "remind-later"}})");
  EXPECT_EQ(read_sync_settings().state, SyncState::RemindLater);
  ASSERT_TRUE(write_sync_settings(with_state(SyncState::Failing)).has_value());
  std::string text = *slurp(settings());
  EXPECT_TRUE(text.starts_with("{\n  \"sync\": {\n    \"state\": \"failing\"")) << text;
  EXPECT_TRUE(text.ends_with("  },\n  \"mid\": 1\n}")) << text;
}

// In a fresh home the file is absent and reads as defaults, and the writer creates it with every
// field set here.
TEST_F(SyncSettingsFile, CreatesTheFileInAFreshHome) {
  SyncSettings s = with_state(SyncState::Enabled);
  s.remote_url = "https://host.example/me/store.git";
  s.consecutive_failures = 3;
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  ASSERT_TRUE(write_sync_settings(s).has_value());
  EXPECT_EQ(read_sync_settings(), s);
  EXPECT_TRUE(slurp(settings())->ends_with("}"));
}

TEST_F(SyncSettingsFile, UnreadableContentReadsAsDefault) {
  fs::create_directories(home());
  // Malformed JSON, a non-object, a sync that is null or a string, a bad member, and invalid UTF-8
  // inside a string all read as defaults.
  const char* texts[] = {
      "{ unbalanced words",
      "[1, 2]",
      "\"just a string\"",
      R"({"sync": null})",
      R"({"sync": "enabled"})",
      R"({"sync": {"state": "enabled", "consecutive_failures": -1}})",
      R"({"sync": {"state": "Enabled"}})",
      "{\"sync\": {\"state\": \"enabled\", \"remote_url\": \"\xff\"}}",
  };
  for (const char* text : texts) {
    spit(settings(), text);
    EXPECT_EQ(read_sync_settings(), SyncSettings{}) << text;
  }
}

TEST_F(SyncSettingsFile, NeverOverwritesAFileThatIsNotAReadableJsonObject) {
  fs::create_directories(home());
  fs::permissions(home(), fs::perms::owner_all);  // a home yav would not need to close first
  const char* texts[] = {"{ unbalanced words", "[1, 2]", "\"just a string\"", "bad \xff utf8"};
  // Each unreadable text is planted before a write. The writer returns empty, leaves the bytes as
  // they were, and warns with a WARNING: line that names settings.json.
  for (const char* text : texts) {
    spit(settings(), text);
    ::testing::internal::CaptureStderr();
    auto stored = write_sync_settings(with_state(SyncState::Enabled));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(stored.has_value()) << text;
    EXPECT_EQ(slurp(settings()), text) << "left as it was";
    EXPECT_TRUE(err.starts_with("WARNING: ")) << err;
    EXPECT_NE(err.find("settings.json"), std::string::npos) << err;
  }
}

TEST_F(SyncSettingsFile, ReportsTheErrorOfTheFinalStore) {
  // A directory in the file's place makes the final store fail; the directory is left standing and
  // the stderr output is discarded.
  fs::create_directories(settings());  // a directory in the file's place
  ::testing::internal::CaptureStderr();
  auto stored = write_sync_settings(with_state(SyncState::Enabled));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(stored.has_value());
  EXPECT_TRUE(fs::is_directory(settings()));
}

}  // namespace
}  // namespace yav::home
