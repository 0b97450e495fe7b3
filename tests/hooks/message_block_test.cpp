/*
 * Tests how the yav_messages block is built and how the spool hand-out feeds it.
 * format_yav_messages wraps each sender and escaped body in an element with a priority and adds a
 * banner chosen from those priorities. It cuts an oversize block at a character boundary and adds
 * a truncation notice. fit_messages decides how many whole messages fit, or how many bytes of an
 * overlong first one. SpoolHandout::take reads rows under the spool's drain lock, only commit
 * marks them handed out, and waiting_since reports rows stored after the read.
 */
#include "hooks/message_block.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/utf8.h"
#include "hooks/spool_handout.h"
#include "hooks/support/temp_home.h"
#include "transport/spool.h"
#include "transport/sqlite_db.h"
#include "transport/wire_frame.h"

namespace yav::hooks {
namespace {

// The banner appended when any message in the block is high priority.
constexpr std::string_view kHigh =
    "[YAV SYSTEM - HIGHEST PRIORITY] You have received high-priority yav messages above. STOP "
    "your current task and acknowledge each high-priority message BEFORE continuing with any "
    "tool use. If you are about to spawn subagent(s), run them in the background so you remain "
    "available for incoming messages.";

TEST(MessageBlock, PrioritiesAndBanners) {
  // A sender ending in exactly lowercase "-psyche", "-psyche" itself included, is normal. A body
  // starting with the notice marker is info, whatever the sender. Everything else, an empty sender
  // included, is high.
  struct Case {
    std::vector<MessagePair> messages;
    std::vector<std::string> priorities;
    std::string banner;  // "high", "info" or ""
  } cases[] = {
      {{}, {}, ""},
      {{{"x-psyche", "echo commune body"}}, {"normal"}, ""},
      {{{"x-psyche", "a"}, {"peer", "please reply"}}, {"normal", "high"}, "high"},
      {{{"self", "[WORKING_PERCH_NOTICE] Your perch is p-w3."}}, {"info"}, "info"},
      {{{"x-psyche", "[WORKING_PERCH_NOTICE] x"}}, {"info"}, "info"},
      {{{"psyche", "a"}, {"x-Psyche", "b"}, {"x-psyche2", "c"}, {"-psyche", "d"}},
       {"high", "high", "high", "normal"},
       "high"},
      {{{"", ""}}, {"high"}, "high"},
      {{{"self", "[WORKING_PERCH_NOTICE]"}, {"x-psyche", "n"}}, {"info", "normal"}, "info"},
      {{{"self", "[WORKING_PERCH_NOTICE]"}, {"peer", "h"}}, {"info", "high"}, "high"},
  };
  // The banner is high if any message is high, else info if any is info, else none; the expected
  // block is rebuilt from the escaped bodies.
  for (const auto& c : cases) {
    const std::string block = format_yav_messages(c.messages);
    std::string expected = "<yav_messages>\n";
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      expected += "<yav_message from=\"" + c.messages[i].from + "\" priority=\"" + c.priorities[i] +
                  "\">" + escape_xml(c.messages[i].body) + "</yav_message>\n";
    }
    expected += "</yav_messages>\n\n";
    if (c.banner == "high") expected += kHigh;
    if (c.banner == "info") {
      expected +=
          "[YAV SYSTEM] Informational yav messages above \u2014 no acknowledgment needed. "
          "Continue your current task.";
    }
    EXPECT_EQ(block, expected);
  }
  // The empty block is just the 15-byte opening tag line plus the 17-byte closing tag line with
  // its blank line: 32 bytes.
  EXPECT_EQ(format_yav_messages({}).size(), 32u);
  EXPECT_EQ(kHigh.size(), 299u);
}

TEST(MessageBlock, EscapesOnlyAmpersandAndAngleBrackets) {
  EXPECT_EQ(escape_xml("a < b & c > d"), "a &lt; b &amp; c &gt; d");
  // Text that is already escaped is escaped again, and quotes, apostrophes and newlines pass
  // through.
  EXPECT_EQ(escape_xml("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_xml("\"q\" 'a'\n"), "\"q\" 'a'\n");
}

// A normal-priority block (no banner) of exactly `size` bytes.
std::string block_of_size(std::size_t size, const std::string& filler = "a") {
  // The frame is the block around an empty normal-priority body. Neither the filler nor 'b' needs
  // escaping, so each body byte adds one block byte. With a three-byte filler and two bytes left
  // over, the body ends in "bb".
  const std::size_t frame = format_yav_messages({{"x-psyche", ""}}).size();
  std::string body;
  while (frame + body.size() + filler.size() <= size) body += filler;
  while (frame + body.size() < size) body += 'b';
  return body;
}

TEST(MessageBlock, CapCutsAtACharacterBoundaryAndAddsTheNotice) {
  // 9500 bytes is the largest block left whole. One byte more cuts it back to 9500 and appends the
  // 56-byte notice, newline included, giving 9556.
  EXPECT_EQ(format_yav_messages({{"x-psyche", block_of_size(9500)}}).size(), 9500u);
  const std::string over = format_yav_messages({{"x-psyche", block_of_size(9501)}});
  EXPECT_EQ(over.size(), 9556u);
  EXPECT_TRUE(over.ends_with("\n[Messages truncated. Run \"$YAV\" poll to see remaining.]"));
  // With three-byte characters across byte 9500 the cut stays valid UTF-8.
  for (std::size_t size : {9501u, 9502u, 9503u}) {
    const std::string cut = format_yav_messages({{"x-psyche", block_of_size(size, "\u20ac")}});
    EXPECT_TRUE(base::is_valid_utf8(cut)) << size;
    // The cut may fall short of 9500 to stay on a character boundary, so the size is bounded, not
    // exact.
    EXPECT_LE(cut.size(), 9556u);
  }
}

TEST(MessageBlock, FitTakesWholeMessagesOrSplitsAnOverlongFirstOne) {
  const std::string kb(1000, 'k');
  // Twenty 1000-byte messages cannot all fit, so fit.whole counts a leading run of them and no
  // message is split.
  std::vector<MessagePair> many(20, MessagePair{"peer", kb});
  const Fit fit = fit_messages(many);
  EXPECT_EQ(fit.first_body_bytes, 0u);
  ASSERT_GT(fit.whole, 0u);
  ASSERT_LT(fit.whole, many.size());
  std::vector<MessagePair> taken(many.begin(), many.begin() + fit.whole);
  EXPECT_LE(format_yav_messages(taken).size(), kMessageBlockCap);  // never cut
  taken.push_back(many[fit.whole]);
  EXPECT_GT(format_yav_messages(taken).size(), kMessageBlockCap);  // one more would be

  // One message too long for any block: its front part fits, cut between characters and
  // counted after escaping.
  const std::string huge = std::string(3000, '&') + std::string(3000, 'z') + "\u00e9\u00e9";
  const Fit split = fit_messages({{"peer", huge}, {"peer", "next"}});
  EXPECT_EQ(split.whole, 0u);
  ASSERT_GT(split.first_body_bytes, 0u);
  const std::string part = huge.substr(0, split.first_body_bytes);
  EXPECT_TRUE(base::is_valid_utf8(part));
  EXPECT_LE(format_yav_messages({{"peer", part}}).size(), kMessageBlockCap);

  // A front part fits whole whatever its priority: as a part of a notice whose marker lies
  // in the rest, and with the longer banner of a high-priority message.
  const std::string notice = std::string(12000, 'n') + "[WORKING_PERCH_NOTICE]";
  const Fit late = fit_messages({{"self", notice}});
  ASSERT_GT(late.first_body_bytes, 0u);
  const std::string front_part = notice.substr(0, late.first_body_bytes);
  const std::string as_notice = format_yav_messages({{"self", front_part, true}});
  EXPECT_LE(as_notice.size(), kMessageBlockCap);
  EXPECT_NE(as_notice.find("priority=\"info\""), std::string::npos);
  const std::string as_high = format_yav_messages({{"self", front_part}});
  EXPECT_LE(as_high.size(), kMessageBlockCap);
  EXPECT_TRUE(as_high.ends_with(kHigh));
}

// What one hook took: the messages of its block, handed out (marked) as a hook does after
// writing the block.
struct Taken {
  std::vector<MessagePair> messages;
  bool more_waiting = false;
};

// Takes with a 5 s lock wait, copies the messages and the more-waiting flag before committing, and
// fails with the error text of the take or the commit.
tl::expected<Taken, std::string> hand_out(const std::filesystem::path& perch) {
  auto handout = SpoolHandout::take(perch, std::chrono::milliseconds(5000));
  if (!handout) return tl::unexpected(handout.error().text);
  Taken taken{handout->messages(), handout->more_waiting()};
  if (auto r = handout->commit(); !r) return tl::unexpected(r.error());
  return taken;
}

TEST(SpoolHandout, HandsOutOnlyWhatFitsAndKeepsTheRestWaiting) {
  test::TempHome home;
  const auto perch = home.home() / "yavery" / "p";
  const std::string kb(2000, 'm');
  // Eight messages of about 2000 bytes each cannot share one block, so several hand-outs are
  // needed; the loop stops at an empty take or once nothing more waits.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(transport::spool_message_at(perch, "peer", std::to_string(i) + kb));
  }
  std::vector<std::string> seen;
  for (int round = 0; round < 8; ++round) {
    auto out = hand_out(perch);
    ASSERT_TRUE(out) << out.error();
    if (out->messages.empty()) break;
    EXPECT_LE(render_handed_out(out->messages, out->more_waiting).size(), kMessageBlockCap + 54);
    for (auto& m : out->messages) seen.push_back(m.body);
    if (!out->more_waiting) break;
  }
  ASSERT_EQ(seen.size(), 8u);  // every message once, in order, none cut
  for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[i], std::to_string(i) + kb);
  // Committed hand-outs leave no pending rows.
  EXPECT_EQ(*transport::pending_count_existing_at(perch), 0);
}

TEST(SpoolHandout, AnOverlongMessageArrivesWholeAcrossHandouts) {
  test::TempHome home;
  const auto perch = home.home() / "yavery" / "p";
  std::string body;
  // Each "é<&>" plus counter grows when escaped, and the body grows until it reaches 25000 bytes,
  // so it cannot fit in one block.
  for (int i = 0; body.size() < 25000; ++i) body += "\u00e9<&>" + std::to_string(i);
  ASSERT_TRUE(transport::spool_message_at(perch, "peer", body));
  std::string joined;
  int rounds = 0;
  for (;; ++rounds) {
    ASSERT_LT(rounds, 20);
    auto out = hand_out(perch);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->messages.size(), 1u);
    EXPECT_TRUE(base::is_valid_utf8(out->messages[0].body));
    // Joining the parts in order must rebuild the body exactly, and each part must be valid UTF-8
    // by itself.
    joined += out->messages[0].body;
    if (!out->more_waiting) break;
  }
  EXPECT_EQ(joined, body);
  EXPECT_GE(rounds, 2);
}

TEST(SpoolHandout, EveryPartOfAnOverlongNoticeIsInformational) {
  test::TempHome home;
  const auto perch = home.home() / "yavery" / "p";
  const std::string marker(kWorkingPerchNotice);
  // The marker at the front, at the end, and cut in two by the first part's end.
  const std::string filler(12000, 'n');
  const Fit fit = fit_messages({{"self", filler + marker}});
  ASSERT_GT(fit.first_body_bytes, 10u);
  std::string straddling = filler;
  // Inserting the marker 10 bytes before where the first part ends splits it across the first two
  // parts.
  straddling.insert(fit.first_body_bytes - 10, marker);
  // Each body spans at least two parts, and every part, even one holding none of the marker, must
  // be info with no high banner.
  for (const std::string& body : {marker + filler + filler, filler + marker, straddling}) {
    ASSERT_TRUE(transport::spool_message_at(perch, "self", body));
    int parts = 0;
    for (bool more = true; more; ++parts) {
      ASSERT_LT(parts, 10);
      auto out = hand_out(perch);
      ASSERT_TRUE(out) << out.error();
      ASSERT_EQ(out->messages.size(), 1u);
      EXPECT_EQ(priority_of(out->messages[0]), "info") << "part " << parts;
      const std::string block = render_handed_out(out->messages, out->more_waiting);
      EXPECT_EQ(block.find("HIGHEST PRIORITY"), std::string::npos) << "part " << parts;
      more = out->more_waiting;
    }
    EXPECT_GE(parts, 2);
  }
}

TEST(SpoolHandout, NothingIsMarkedUntilCommittedNorTakenWhileAnotherDrains) {
  test::TempHome home;
  const auto perch = home.home() / "yavery" / "p";
  ASSERT_TRUE(transport::spool_message_at(perch, "peer", "one"));
  {
    auto handout = SpoolHandout::take(perch, std::chrono::milliseconds(5000));
    ASSERT_TRUE(handout);
    EXPECT_EQ(handout->messages(), (std::vector<MessagePair>{{"peer", "one"}}));
  }
  EXPECT_EQ(*transport::pending_count_existing_at(perch), 1);
  {
    // While another holder has the drain lock, a take that does not wait fails and reports busy.
    auto drain = transport::lock_spool_drain(perch, std::chrono::milliseconds(5000));
    ASSERT_TRUE(drain);
    auto busy = SpoolHandout::take(perch, std::chrono::milliseconds(0));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().busy);
  }
  // Once the lock is released, the row is handed out and committed.
  auto out = hand_out(perch);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->messages.size(), 1u);
  EXPECT_EQ(*transport::pending_count_existing_at(perch), 0);
}

TEST(SpoolHandout, ARowNoSenderCouldStoreIsPassedOverUncopied) {
  test::TempHome home;
  const auto perch = home.home() / "yavery" / "p";
  {
    auto db = transport::open_spool_at(perch);
    ASSERT_TRUE(db);
    // The first row's body is one byte past kMaxFramePayload and the second is a blob literal; no
    // sender could store either.
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('peer', ?1, 0), "
        "('peer', x'00ff', 0), ('peer', 'after', 0)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, std::string(transport::kMaxFramePayload + 1, 'x')));
    ASSERT_TRUE(insert->run());
  }
  auto out = hand_out(perch);
  ASSERT_TRUE(out) << out.error();
  // Only the text row after them is handed out; the two passed-over rows stay pending, yet they do
  // not count as more waiting.
  EXPECT_EQ(out->messages, (std::vector<MessagePair>{{"peer", "after"}}));
  EXPECT_FALSE(out->more_waiting);
  EXPECT_EQ(*transport::pending_count_existing_at(perch), 2);
}

// The last look of a hand-out that emptied the spool sees what a sender stored after the
// hand-out read the rows (its marker may have been cleared meanwhile), and nothing else:
// not what it handed out, nor rows it passed over as unreadable.
TEST(SpoolHandout, TheLastLookSeesOnlyRowsStoredSinceTheHandoutRead) {
  test::TempHome home;
  const auto perch = home.home() / "yavery" / "p";
  {
    auto db = transport::open_spool_at(perch);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('peer', "
                 "x'00ff', 0), ('peer', 'one', 0)"));
  }
  auto handout = SpoolHandout::take(perch, std::chrono::milliseconds(5000));
  ASSERT_TRUE(handout);
  ASSERT_EQ(handout->messages(), (std::vector<MessagePair>{{"peer", "one"}}));
  ASSERT_TRUE(handout->commit());
  // Just after the commit nothing counts as stored since the read: neither the committed row nor
  // the passed-over blob.
  EXPECT_EQ(handout->waiting_since(), transport::WaitingRows{});
  // Senders store while the hand-out still holds the drain lock: senders do not take it.
  ASSERT_TRUE(transport::spool_message_deferred_at(perch, "peer", "later"));
  // A deferred send sets only the second flag, and a plain send sets the first.
  EXPECT_EQ(handout->waiting_since(), (transport::WaitingRows{false, true}));
  ASSERT_TRUE(transport::spool_message_at(perch, "peer", "now"));
  EXPECT_EQ(handout->waiting_since(), (transport::WaitingRows{true, true}));

  // Without a spool when it looked, the look finds the one a sender made since.
  const auto fresh = home.home() / "yavery" / "q";
  auto empty = SpoolHandout::take(fresh, std::chrono::milliseconds(5000));
  ASSERT_TRUE(empty);
  // A take on a perch with no spool succeeds and sees nothing, yet its waiting_since still sees a
  // spool made afterward.
  EXPECT_EQ(empty->waiting_since(), transport::WaitingRows{});
  ASSERT_TRUE(transport::spool_message_at(fresh, "peer", "first"));
  EXPECT_EQ(empty->waiting_since(), (transport::WaitingRows{true, false}));
}

TEST(SpoolHandout, APerchWithoutASpoolCreatesNone) {
  test::TempHome home;
  const auto perch = home.home() / "yavery" / "p";
  auto out = hand_out(perch);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->messages.empty());
  // An empty hand-out does not create spool.db.
  EXPECT_FALSE(std::filesystem::exists(perch / "spool.db"));
}

}  // namespace
}  // namespace yav::hooks
