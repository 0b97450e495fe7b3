/*
 * Tests the wrapper handoff record. format_wrapper_state and parse_wrapper_state cover its JSON
 * text. File helpers write it atomically, read it with or without deleting it, and resolve its
 * path under a self's nested folder. The polling wait_for_wrapper_state and the conversion between
 * Unix epoch seconds and steady-clock instants are tested too. The parser accepts the current
 * object, older objects lacking the two newer keys, and three- or four-element arrays, but refuses
 * any record whose session id is not a plain id.
 */
#include "home/wrapper_state.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "home/support/perch_tree.h"
#include "platform/clock.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::HomeTest;
using yav::testing::slurp;
using yav::testing::spit;

// Fields in order: session id, generation 3, last fresh launch epoch, pulse_psyche false and no
// generation start. It serves as the baseline record in several tests.
WrapperHandoffState sample() {
  return {"11111111-aaaa-bbbb-cccc-dddddddddddd", 3, 1700000000, false, std::nullopt};
}

// gen_start_epoch is written only when set, as a fifth key after pulse_psyche, so a trailing comma
// appears only then.
TEST(WrapperStateFormat, WritesTheFourKeysInOrderWithoutFinalLineBreak) {
  EXPECT_EQ(format_wrapper_state(sample()),
            "{\n"
            "  \"session_uuid\": \"11111111-aaaa-bbbb-cccc-dddddddddddd\",\n"
            "  \"gen\": 3,\n"
            "  \"last_fresh_launch_epoch\": 1700000000,\n"
            "  \"pulse_psyche\": false\n"
            "}");
  auto with_start = sample();
  with_start.gen_start_epoch = 1700000100;
  EXPECT_EQ(format_wrapper_state(with_start),
            "{\n"
            "  \"session_uuid\": \"11111111-aaaa-bbbb-cccc-dddddddddddd\",\n"
            "  \"gen\": 3,\n"
            "  \"last_fresh_launch_epoch\": 1700000000,\n"
            "  \"pulse_psyche\": false,\n"
            "  \"gen_start_epoch\": 1700000100\n"
            "}");
}

// A negative generation start and an empty session id both round-trip, so an empty id is a valid
// record and not a refusal.
TEST(WrapperStateFormat, EveryWrittenRecordReadsBack) {
  auto a = sample();
  a.pulse_psyche = true;
  a.gen_start_epoch = -5;
  EXPECT_EQ(parse_wrapper_state(format_wrapper_state(a)), a);
  EXPECT_EQ(parse_wrapper_state(format_wrapper_state(sample())), sample());
  // A session id that is not yet known reads as such.
  a.session_uuid.clear();
  EXPECT_EQ(parse_wrapper_state(format_wrapper_state(a)), a);
}

// The session id goes to `claude --resume <id>`: one that could be read as an option, or
// that is anything but a session id, makes the record no record.
TEST(WrapperStateParse, ASessionIdThatIsNoneMakesNoRecord) {
  for (const char* id :
       {"--settings=/tmp/evil.json", "-x", "a b", "../x", "x;y", "quote\"", "line\nbreak"}) {
    auto state = sample();
    state.session_uuid = id;
    const std::string text = format_wrapper_state(state);
    EXPECT_EQ(parse_wrapper_state(text), std::nullopt) << id;
    // The same ids are refused in the array form as well.
    EXPECT_EQ(parse_wrapper_state(base::dump_compact(base::Json::array({id, 1, 2}))), std::nullopt)
        << id;
  }
}

struct DecodeCase {
  const char* text;
  std::optional<WrapperHandoffState> want;
};

TEST(WrapperStateParse, Table) {
  // The older three-key object and the three-element array both read as this: pulse false, no
  // generation start.
  const WrapperHandoffState legacy{"legacy-uuid", 3, 1700000000, false, std::nullopt};
  // Key order, whitespace and unknown keys do not matter. gen spans 0 to 4294967295, and
  // last_fresh_launch_epoch spans the full signed 64-bit range. Refused: trailing text, missing
  // keys, wrong types, negative, fractional or too-large numbers, a numeric pulse, a repeated key,
  // arrays of other than three or four elements, and a bare string.
  const DecodeCase cases[] = {
      {"{\n  \"session_uuid\": \"legacy-uuid\",\n  \"gen\": 3,\n"
       "  \"last_fresh_launch_epoch\": 1700000000\n}",
       legacy},
      {R"({"gen":3,"last_fresh_launch_epoch":1700000000,"session_uuid":"legacy-uuid"})", legacy},
      {R"( {"session_uuid":"legacy-uuid","gen":3,"last_fresh_launch_epoch":1700000000,"x":[1]} )"
       "\n",
       legacy},
      {R"({"session_uuid":"s","gen":4294967295,"last_fresh_launch_epoch":-9223372036854775808,)"
       R"("pulse_psyche":true,"gen_start_epoch":12})",
       WrapperHandoffState{"s", 4294967295u, INT64_MIN, true, 12}},
      {R"(["legacy-uuid",3,1700000000])", legacy},
      {R"(["s",1,2,true])", WrapperHandoffState{"s", 1, 2, true, std::nullopt}},
      // Refused.
      {"not json", std::nullopt},
      {R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":2} x)", std::nullopt},
      {R"({"session_uuid":"s","gen":1})", std::nullopt},
      {R"({"session_uuid":1,"gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
      {R"({"session_uuid":"s","gen":-1,"last_fresh_launch_epoch":2})", std::nullopt},
      {R"({"session_uuid":"s","gen":1.5,"last_fresh_launch_epoch":2})", std::nullopt},
      {R"({"session_uuid":"s","gen":4294967296,"last_fresh_launch_epoch":2})", std::nullopt},
      {R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":9223372036854775808})",
       std::nullopt},
      {R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":2,"pulse_psyche":1})",
       std::nullopt},
      {R"({"session_uuid":"s","gen":1,"gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
      {R"(["s",1])", std::nullopt},
      {R"(["s",1,2,true,5])", std::nullopt},
      {"\"s\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_wrapper_state(c.text), c.want) << c.text;
  }
}

class WrapperStateFiles : public HomeTest {};

// write_atomic leaves no .tmp beside its target. load_and_delete returns the record and removes
// the file, so each write is consumed once.
TEST_F(WrapperStateFiles, AtomicWriteThenConsumingRead) {
  fs::create_directories(work());
  const fs::path path = work() / "wrapper-state.json";
  WrapperHandoffState state{"u", 42, 1714000000, false, std::nullopt};
  ASSERT_TRUE(write_atomic(path, state));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(work() / "wrapper-state.json.tmp"));
  EXPECT_EQ(load_and_delete(path), state);
  EXPECT_FALSE(fs::exists(path));

  state.pulse_psyche = true;
  ASSERT_TRUE(write_atomic(path, state));
  EXPECT_EQ(load_and_delete(path), state);
}

// A missing file gives nullopt without creating one, and a corrupt file is deleted as well, so it
// is not read again.
TEST_F(WrapperStateFiles, ConsumingReadOfMissingOrBadFile) {
  EXPECT_EQ(load_and_delete(work() / "missing.json"), std::nullopt);
  EXPECT_FALSE(fs::exists(work() / "missing.json"));
  spit(work() / "bad.json", "not json");
  EXPECT_EQ(load_and_delete(work() / "bad.json"), std::nullopt);
  EXPECT_FALSE(fs::exists(work() / "bad.json"));
}

// For self S, the psyche S-psyche lives under S/nested. write_wrapper_state given only the psyche
// id lands there and makes no flat S-psyche folder, and a psyche id with a parent step is refused.
TEST_F(WrapperStateFiles, PathsAreNestedUnderTheSelf) {
  const fs::path nested = yavery() / "S" / "nested" / "S-psyche" / "wrapper-state.json";
  EXPECT_EQ(wrapper_state_path_at("S", "S-psyche"), nested);
  ASSERT_TRUE(write_wrapper_state("S-psyche", sample()));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_FALSE(fs::exists(yavery() / "S-psyche"));
  fs::remove(nested);
  ASSERT_TRUE(write_wrapper_state_at("S", "S-psyche", sample()));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_EQ(wrapper_state_path_resolved("S", "S-psyche"), nested);
  EXPECT_FALSE(write_wrapper_state_at("S", "../x", sample()));
}

// Unlike load_and_delete, read_wrapper_state leaves the file in place whether it parses or not.
TEST_F(WrapperStateFiles, NonConsumingReaderLeavesTheFile) {
  EXPECT_EQ(read_wrapper_state("never-psyche"), std::nullopt);
  ASSERT_TRUE(write_wrapper_state_at("alpha", "alpha-psyche", sample()));
  EXPECT_EQ(read_wrapper_state("alpha-psyche"), sample());
  EXPECT_EQ(read_wrapper_state("alpha-psyche"), sample());
  const auto path = *wrapper_state_path_at("alpha", "alpha-psyche");
  EXPECT_TRUE(fs::exists(path));
  spit(path, "not valid json {{");
  EXPECT_EQ(read_wrapper_state("alpha-psyche"), std::nullopt);
  EXPECT_TRUE(fs::exists(path));
}

// With neither file present, the flat path is chosen. With both present, the newer modification
// time wins: a flat file aged 100 s loses to the nested one, and one set 100 s ahead wins.
TEST_F(WrapperStateFiles, ResolvedPathPrefersTheNewerOfFlatAndNested) {
  const fs::path flat = yavery() / "S-psyche" / "wrapper-state.json";
  const fs::path nested = *wrapper_state_path_at("S", "S-psyche");
  EXPECT_EQ(wrapper_state_path_resolved("S", "S-psyche"), flat);  // neither
  fs::create_directories(flat.parent_path());
  spit(flat, format_wrapper_state(sample()));
  EXPECT_EQ(wrapper_state_path_resolved("S", "S-psyche"), flat);
  EXPECT_EQ(load_and_delete(flat), sample());

  spit(flat, "{}");
  ASSERT_TRUE(write_wrapper_state_at("S", "S-psyche", sample()));
  yav::testing::age_path(flat, std::chrono::seconds(100));
  EXPECT_EQ(wrapper_state_path_resolved("S", "S-psyche"), nested);
  yav::testing::age_path(flat, std::chrono::seconds(-100));
  EXPECT_EQ(wrapper_state_path_resolved("S", "S-psyche"), flat);
}

// A record with a session id ends the wait on the first read, and stderr gets the elapsed
// milliseconds with the caller's label.
TEST_F(WrapperStateFiles, WaitReturnsAtOnceForARecordWithASessionId) {
  ASSERT_TRUE(write_wrapper_state_at("S", "S-psyche", sample()));
  ::testing::internal::CaptureStderr();
  auto got = wait_for_wrapper_state("S", "S-psyche", "boot");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, sample());
  EXPECT_NE(err.find("wrapper-state read: "), std::string::npos) << err;
  EXPECT_NE(err.find("ms (boot)\n"), std::string::npos) << err;
}

// With options {3, 1 ms} and an empty session id, the wait returns nullopt. It prints exactly one
// warning with the fixed text shown and leaves the file in place.
TEST_F(WrapperStateFiles, WaitGivesUpOnAnEmptySessionId) {
  auto empty = sample();
  empty.session_uuid.clear();
  ASSERT_TRUE(write_wrapper_state_at("S", "S-psyche", empty));
  ::testing::internal::CaptureStderr();
  auto got = wait_for_wrapper_state("S", "S-psyche", "signoff",
                                    {3, std::chrono::milliseconds(1)});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(err,
            "WARNING: wrapper-state.json missing or empty session_uuid for S after 20000ms "
            "(signoff); skipping row\n");
  EXPECT_TRUE(fs::exists(*wrapper_state_path_at("S", "S-psyche")));
}

// An instant survives conversion to epoch and back within 3 s. An epoch far in the future lands
// within 2 s of now, and an hour-old epoch maps to 3599 to 3603 s before now.
TEST(WrapperStateClock, EpochRoundTripStaysNearAndFutureIsNow) {
  const auto before = platform::steady_now();
  const auto back = epoch_to_instant(instant_to_epoch(before));
  EXPECT_LT(std::chrono::abs(back - before), std::chrono::seconds(3));
  const auto future = epoch_to_instant(9999999999);
  EXPECT_LT(std::chrono::abs(platform::steady_now() - future), std::chrono::seconds(2));
  const auto hour_ago = epoch_to_instant(platform::unix_now() - 3600);
  const auto age = platform::steady_now() - hour_ago;
  EXPECT_GE(age, std::chrono::seconds(3599));
  EXPECT_LT(age, std::chrono::seconds(3603));
  // Far in the past: representable or not, never in the future (taken before the clock is
  // read again: the two sides of one comparison are evaluated in either order).
  const auto ancient = epoch_to_instant(INT64_MIN);
  EXPECT_LE(ancient, platform::steady_now());
}

}  // namespace
}  // namespace yav::home
