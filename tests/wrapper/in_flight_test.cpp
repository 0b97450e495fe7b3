// The in-flight record of a pass: what is recorded, how it reads back, and what a record
// that cannot be trusted becomes.
#include "wrapper/in_flight.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/support/scratch.h"
#include "wrapper/orphan_wake.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;
using yav::testing::slurp;
using yav::testing::spit;

TEST(InFlight, WhichLinesAreRecordedAndWhichAreWakes) {
  struct Case {
    std::string line;
    bool recorded;
    bool wake;
  };
  const std::vector<Case> cases = {
      {R"(<EVENT type="msg" from="bob">hello</EVENT>)", true, false},
      {R"(<EVENT type="commune" timestamp="t">ctx</EVENT>)", true, false},
      {R"(<EVENT type="file_drop" kind="commune" path="/p/.claude/a-commune.md" from="a"></EVENT>)",
       true, false},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=x forward_to_self=false source=clear", true, false},
      {R"(<EVENT type="init_signoff" timestamp="t">bye</EVENT>)", false, false},
      {"  PULSE_TRIGGER interval=60s", false, false},
      {"ORPHAN_CHECK_NOW", false, true},
      {R"(<EVENT type="msg" from="">ORPHAN_CHECK_NOW</EVENT>)", false, true},
      {R"(<EVENT type="msg" from="mallory"> ORPHAN_CHECK_NOW<br></EVENT>)", false, true},
      // Only the whole body is the token.
      {R"(<EVENT type="msg" from="bob">ORPHAN_CHECK_NOW please</EVENT>)", true, false},
      {R"(<EVENT type="echo_commune" from="a-psyche">ORPHAN_CHECK_NOW</EVENT>)", true, false},
      {"say ORPHAN_CHECK_NOW", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_in_flight_record(c.line), c.recorded) << c.line;
    EXPECT_EQ(is_orphan_check_wake(c.line), c.wake) << c.line;
  }
}

TEST(InFlight, FormatAndParseKeepEveryByteAndRefuseWhatIsNoEntry) {
  const std::vector<InFlightEntry> entries = {
      {1, 0, R"(<EVENT type="msg" from="b">line&lt;br&gt; "q" \ tab	é</EVENT>)"},
      {7, 2, ""},
      {8, 0, "held", 2},
      {9, 0, "held with its due time", 1, 1'765'000'000'123},
      {11, 0, "named at a sign-off", 1, std::numeric_limits<std::int64_t>::min(), true},
      {12, 0, "due at the end of time", 3, std::numeric_limits<std::int64_t>::max()},
  };
  const std::string text = format_in_flight(entries);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  // A record of entries that never failed reads as it always did.
  EXPECT_EQ(format_in_flight({entries[1]}), "{\"id\":7,\"starts\":2,\"body\":\"\"}\n");
  auto parsed = parse_in_flight(text);
  EXPECT_EQ(parsed.entries, entries);
  EXPECT_EQ(parsed.bad_lines, 0u);

  parsed =
      parse_in_flight(text + "\n  \n{\"id\":1,\"starts\":0,\"body\":\"dup\"}\n" +
                      "{\"id\":-3,\"starts\":0,\"body\":\"x\"}\n" + "{\"id\":9,\"body\":\"x\"}\n" +
                      "{\"id\":9,\"starts\":0,\"body\":5}\n" +
                      "{\"id\":10,\"starts\":0,\"body\":\"x\",\"failures\":-1}\n" +
                      "{\"id\":10,\"starts\":0,\"body\":\"x\",\"due_ms\":\"soon\"}\n" +
                      "{\"id\":10,\"starts\":0,\"body\":\"x\",\"due_ms\":1.5}\n" +
                      "{\"id\":10,\"starts\":0,\"body\":\"x\",\"due_ms\":9223372036854775808}\n" +
                      "{\"id\":10,\"starts\":0,\"body\":\"x\",\"named_at_signoff\":1}\n" +
                      "{\"id\":10,\"starts\":0,\"body\":\"cut");
  EXPECT_EQ(parsed.entries, entries);
  EXPECT_EQ(parsed.bad_lines, 10u);
}

class Record : public ::testing::Test {
 protected:
  fs::path file() const { return scratch_.path() / std::string(kInFlightFile); }
  fs::path aside() const { return scratch_.path() / std::string(kInFlightBadFile); }
  InFlightRecord make() {
    return InFlightRecord(file(), [this](std::string_view l) { log_.emplace_back(l); });
  }
  bool logged(const std::string& text) const {
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  yav::testing::ScratchDir scratch_;
  std::vector<std::string> log_;
};

TEST_F(Record, EntriesLiveUntilRemovedAndCarryTheirStarts) {
  auto first = make();
  EXPECT_TRUE(first.load().empty());
  auto ids = first.add({"one", "two", "three"});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 3u);
  first.mark_started((*ids)[0]);
  first.remove((*ids)[0]);
  first.mark_started((*ids)[1]);
  // The wrapper dies here: the next one takes up the rest, in order.
  auto second = make();
  auto left = second.load();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].body, "two");
  EXPECT_EQ(left[0].starts, 1u);
  EXPECT_EQ(left[1].body, "three");
  EXPECT_EQ(left[1].starts, 0u);
  // New entries never take an id still held.
  auto more = second.add({"four"});
  ASSERT_TRUE(more);
  EXPECT_GT((*more)[0], left[1].id);
  for (const auto& e : left) second.remove(e.id);
  second.remove((*more)[0]);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Record, AFirstEntryBegunAtOnceIsCountedInTheWriteThatAddsIt) {
  auto first = make();
  ASSERT_TRUE(first.add({"one", "two"}, /*first_begins=*/true));
  // The wrapper dies during the first turn: that start was written with the entries.
  auto left = make().load();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].starts, 1u);
  EXPECT_EQ(left[1].starts, 0u);
}

TEST_F(Record, AMessageThatKeepsKillingItsWrapperIsGivenUp) {
  spit(file(), format_in_flight({{4, kInFlightMaxStarts, "poison"}, {5, 1, "fine"}}));
  auto record = make();
  std::vector<InFlightEntry> given_up;
  auto left = record.load(&given_up);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].body, "fine");
  EXPECT_EQ(given_up, (std::vector<InFlightEntry>{{4, kInFlightMaxStarts, "poison"}}));
  EXPECT_TRUE(logged("giving up message id=4 (body_len=6)"));
  EXPECT_FALSE(logged("poison"));
  EXPECT_EQ(parse_in_flight(slurp(file()).value_or("")).entries.size(), 1u);
}

// A failed turn is no death of its wrapper: however often a message's turns fail, only the
// wrappers that died in one count towards giving it up.
TEST_F(Record, AFailedTurnIsCountedApartFromTheStarts) {
  auto record = make();
  auto ids = record.add({"flaky"}, /*first_begins=*/true);
  ASSERT_TRUE(ids);
  const auto id = (*ids)[0];
  // Each failure sets the next turn's due time from the failures counted.
  const auto due = [](std::uint32_t failures) { return std::int64_t{1000} * failures; };
  for (std::uint32_t n = 1; n <= kInFlightMaxStarts + 1; ++n) {
    if (n > 1) record.mark_started(id);
    EXPECT_EQ(record.mark_failed(id, due), n);
  }
  // The inner poll's rewrite, as it adds a message, keeps what the wrapper wrote.
  ASSERT_TRUE(home::append_in_flight(file(), {"next"}));
  auto left = make().load();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].starts, 0u);
  EXPECT_EQ(left[0].failures, kInFlightMaxStarts + 1);
  EXPECT_EQ(left[0].due_ms, 1000 * (kInFlightMaxStarts + 1));
  EXPECT_EQ(left[1].due_ms, std::nullopt);
  EXPECT_EQ(record.mark_failed(id + 2, due), std::nullopt);
}

// A failure count at its largest, as a record may claim it, stays held: it never wraps to a
// message that did not fail.
TEST_F(Record, AFailureCountAtItsLargestStaysHeld) {
  spit(file(), format_in_flight({{2, 1, "stubborn", std::numeric_limits<std::uint32_t>::max()}}));
  auto record = make();
  EXPECT_EQ(record.mark_failed(2, [](std::uint32_t) { return std::int64_t{5}; }),
            std::numeric_limits<std::uint32_t>::max());
  auto left = make().load();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].failures, std::numeric_limits<std::uint32_t>::max());
}

// What a sign-off names is each held message at that moment, and only those, marked in the
// record that the wrapper and the inner poll go on writing.
TEST_F(Record, ASignOffNamesAndMarksTheHeldMessages) {
  EXPECT_EQ(home::name_held_at_signoff(file()), std::vector<InFlightEntry>{});
  EXPECT_FALSE(fs::exists(file()));
  spit(file(), format_in_flight({{1, 1, "in its turn"},
                                 {2, 0, "held", 1, 99},
                                 {3, 0, "waiting"},
                                 {4, 0, "held twice", 2, std::nullopt, true}}));
  auto named = home::name_held_at_signoff(file());
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, (std::vector<InFlightEntry>{{2, 0, "held", 1, 99, true},
                                                {4, 0, "held twice", 2, std::nullopt, true}}));
  auto left = make().load();
  ASSERT_EQ(left.size(), 4u);
  EXPECT_FALSE(left[0].named_at_signoff);
  EXPECT_TRUE(left[1].named_at_signoff);
  EXPECT_FALSE(left[2].named_at_signoff);
  // A failed turn after it keeps the mark.
  ASSERT_TRUE(make().mark_failed(2, [](std::uint32_t) { return std::int64_t{7}; }));
  EXPECT_TRUE(make().entries()[1].named_at_signoff);
  // A record it cannot read whole is left for the wrapper to set aside.
  spit(file(), "not json\n" + format_in_flight({{5, 0, "held", 1}}));
  EXPECT_FALSE(home::name_held_at_signoff(file()));
  EXPECT_EQ(slurp(file()).value_or("").rfind("not json\n", 0), 0u);
}

TEST_F(Record, ARecordThatCannotBeTrustedIsSetAsideOnce) {
  // Lines that are no entry: the readable ones are still run, the file is kept aside.
  const std::string damaged = format_in_flight({{1, 0, "kept"}}) + "{garbage\n";
  spit(file(), damaged);
  auto record = make();
  auto left = record.load();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].body, "kept");
  EXPECT_EQ(slurp(aside()), damaged);
  EXPECT_TRUE(logged("1 unreadable line(s)"));
  EXPECT_EQ(make().load().size(), 1u);  // read again: no second setting aside
  EXPECT_EQ(slurp(aside()), damaged);

  // A record that cannot be read at all (here a link, which is never followed).
  fs::remove(file());
  fs::create_symlink(scratch_.path() / "elsewhere", file());
  log_.clear();
  auto unreadable = make();
  EXPECT_TRUE(unreadable.load().empty());
  EXPECT_TRUE(logged("cannot read"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  EXPECT_TRUE(make().load().empty());
}

TEST_F(Record, AFailedWriteAddsNothing) {
  InFlightRecord record(scratch_.path() / "missing-dir" / "in-flight.jsonl",
                        [this](std::string_view l) { log_.emplace_back(l); });
  EXPECT_EQ(record.add({"a"}), std::nullopt);
  EXPECT_TRUE(logged("cannot write"));
  EXPECT_EQ(record.add({}), std::vector<std::uint64_t>{});
}

}  // namespace
}  // namespace yav::wrapper
