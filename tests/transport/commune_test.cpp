// The commune envelope and the direct commune to a Self's Psyche.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "platform/process.h"
#include "transport/commune_payload.h"
#include "transport/commune_send.h"
#include "transport/perch_dir.h"
#include "transport/spool.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HomeTest;
using ::testing::Not;

// Pins the envelope byte for byte: the attribute string goes in verbatim after the timestamp,
// newlines become <br>, and <, >, & and " are escaped; an empty body still yields an open and
// close tag.
TEST(ComposeCommunePayload, ExactLines) {
  const std::string mp = R"( machine="m" project="p")";
  EXPECT_EQ(
      compose_commune_payload("2026-05-15T12:00:00-07:00", mp, "hello\nworld"),
      R"(<EVENT type="commune" timestamp="2026-05-15T12:00:00-07:00" machine="m" project="p">hello<br>world</EVENT>)");
  EXPECT_EQ(
      compose_commune_payload("ts", mp, R"(if (x < 3 && y > "q"))"),
      R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">if (x &lt; 3 &amp;&amp; y &gt; &quot;q&quot;)</EVENT>)");
  EXPECT_EQ(compose_commune_payload("ts", mp, ""),
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p"></EVENT>)");
  auto full = compose_commune_payload(
      "ts", R"( machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello")",
      "body");
  // The extra branch, head_sha and head_subject attributes add exactly 54 bytes to the 73 of the
  // short form ("ts", m, p, "body"), so the attribute string is passed through unaltered.
  EXPECT_EQ(full.size(), 127u);
  EXPECT_EQ(compose_commune_payload("ts", mp, "body").size(), 73u);
  auto slices = compose_commune_payload(
      "ts", mp, "<live-context>data</live-context><project-context>p</project-context>");
  // Context markup in the body is escaped once, and an ampersand that escaping produces is never
  // escaped again.
  EXPECT_THAT(slices, HasSubstr("&lt;live-context&gt;"));
  EXPECT_THAT(slices, Not(HasSubstr("&amp;lt;")));
}

// Each test runs with root()/project as the working directory, which is where the project's
// .claude folder is expected; TearDown restores the previous directory.
class Commune : public HomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "project");
    previous_ = fs::current_path();
    fs::current_path(root() / "project");
  }
  void TearDown() override { fs::current_path(previous_); }

  // The psyche's perch lies nested under alpha's own perch, not beside it in the yavery folder.
  fs::path psyche_dir() const { return yavery() / "alpha" / "nested" / "alpha-psyche"; }
  // pid_json is inserted as raw JSON, so a test can store a string such as "BUSY" instead of a
  // number; parent_pid is written only when given, and `ready` adds the empty ready marker.
  void record(const std::string& pid_json, std::optional<std::uint32_t> parent, bool ready) {
    std::string text = R"({"yav_id":"alpha-psyche","started":"s","mode":"listen","pid":)" +
                       pid_json + R"(,"session_id":"","state":"psyche")";
    if (parent) text += R"(,"parent_pid":)" + std::to_string(*parent);
    testing::spit(psyche_dir() / "info.json", text + "}");
    if (ready) testing::spit(psyche_dir() / "ready", "");
  }
  std::vector<SpoolRow> spooled() { return peek_all(psyche_dir()).value(); }
  // Every commune is sent as "alpha" with a fixed attribute string, and the tests below expect it
  // to reach alpha-psyche.
  tl::expected<CommuneResult, std::string> commune(const std::string& body) {
    ++stamps_;
    return commune_result("alpha", body, [] { return std::string(R"( machine="m" project="p")"); });
  }

  int stamps_ = 0;
  fs::path previous_;
};

// With pid 0 and no ready marker, the psyche counts as offline: the result is not delivered, and
// one anonymous row is spooled with the messages marker. The body's surrounding whitespace,
// including the space before the final newline, is trimmed before escaping.
TEST_F(Commune, OfflinePsycheGetsTheEnvelopeInItsSpool) {
  record("0", std::nullopt, /*ready=*/false);
  auto result = commune("  a<b&c\nd \n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->target, "alpha-psyche");
  EXPECT_FALSE(result->delivered);
  auto rows = spooled();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_THAT(rows[0].body, ::testing::StartsWith(R"(<EVENT type="commune" timestamp=")"));
  EXPECT_THAT(rows[0].body,
              ::testing::EndsWith(R"( machine="m" project="p">a&lt;b&amp;c<br>d</EVENT>)"));
  EXPECT_TRUE(fs::exists(psyche_dir() / ".has-messages"));

  // A successful commune also stamps alpha's last-commune epoch and writes a version-2 live-id
  // list whose last_active time ends in Z.
  EXPECT_GT(std::stoll(testing::slurp(yavery() / "alpha" / ".last-commune-epoch")), 0);
  auto ids =
      base::parse_json(testing::slurp(root() / "project" / ".claude" / "LIVE_AGENT_IDS.json"))
          .value();
  EXPECT_EQ(ids["version"], 2);
  ASSERT_EQ(ids["ids"].size(), 1u);
  EXPECT_EQ(ids["ids"][0]["id"], "alpha");
  EXPECT_THAT(ids["ids"][0]["last_active"].get<std::string>(), ::testing::EndsWith("Z"));
  EXPECT_TRUE(!ids.contains("last_used") || ids["last_used"].get<std::string>().empty());
}

// A non-numeric pid or the test's own pid counts as alive. A reaped pid counts as alive only when
// a living parent_pid is recorded; without a parent, or with a dead one, it does not.
TEST_F(Commune, OnlineWhenReadyAndAliveOrWithoutANumericPid) {
  struct Case {
    std::string pid;
    std::optional<std::uint32_t> parent;
    bool alive;
  };
  const std::uint32_t dead = testing::reaped_pid();
  const Case cases[] = {
      {"\"BUSY\"", std::nullopt, true},
      {std::to_string(::getpid()), std::nullopt, true},
      {std::to_string(dead), static_cast<std::uint32_t>(::getpid()), true},
      {std::to_string(dead), std::nullopt, false},
      {std::to_string(dead), dead, false},
  };
  for (const auto& c : cases) {
    record(c.pid, c.parent, /*ready=*/true);
    EXPECT_EQ(perch_process_alive("alpha-psyche"), c.alive) << c.pid;
  }
  // Ready and alive marks the result delivered, yet the row still lands in the spool because no
  // listener is bound.
  record("\"BUSY\"", std::nullopt, true);
  // Online, but nobody listens: delivery itself falls back to the same spool.
  auto result = commune("live road");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->delivered);
  EXPECT_EQ(spooled().size(), 1u);
}

// A blank body is refused before the perch is looked up. Neither refusal leaves an epoch, a
// .claude folder or a perch behind.
TEST_F(Commune, FailuresLeaveNoTrace) {
  auto empty = commune(" \n\t ");
  EXPECT_EQ(empty.error(), "empty commune body");
  auto none = commune("hello");
  EXPECT_EQ(none.error(), "NO_PERCH:alpha-psyche has no perch (start a live session first)");
  EXPECT_FALSE(fs::exists(yavery() / "alpha" / ".last-commune-epoch"));
  EXPECT_FALSE(fs::exists(root() / "project" / ".claude"));
  EXPECT_FALSE(fs::exists(psyche_dir()));
  // An id that could climb out of the yavery folder is refused with the INVALID_ID prefix.
  auto bad = commune_result("../x", "hi", [] { return std::string(); });
  EXPECT_THAT(bad.error(), HasSubstr("INVALID_ID:"));
}

TEST_F(Commune, AFailedSpoolWriteIsReported) {
  record("0", std::nullopt, false);
  // A directory in place of spool.db makes the spool write fail, and the commune then reports the
  // failure without stamping the epoch.
  fs::create_directories(psyche_dir() / "spool.db");  // a folder where the database belongs
  auto result = commune("lost?");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("COMMUNE_FAILED:alpha-psyche"));
  EXPECT_FALSE(fs::exists(yavery() / "alpha" / ".last-commune-epoch"));
}

}  // namespace
}  // namespace yav::transport
