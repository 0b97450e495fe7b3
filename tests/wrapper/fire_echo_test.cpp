/*
 * Tests the FIRE_ECHO_COMMUNE_NOW control message. parse_fire_echo_commune_now finds the token in
 * any case, bare or inside an EVENT body, then reads key=value fields: a UUID-shaped prior
 * session, a true/false forward flag and a clear/compact source. handle_fire_echo_commune_arm
 * works with any type that meets FireArmDispatcher. When it finds the token it logs receipt; it
 * then either logs the parsed fields and calls dispatch_force, or logs a parse failure and returns
 * false so the message goes on to ordinary dispatch.
 */
#include "wrapper/fire_echo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yav::wrapper {
namespace {

constexpr const char* kId = "0b7c6a52-1111-2222-3333-444455556666";

// The 36-byte prefix is the token, one blank and "prior_session=", so the id follows it directly.
std::string wire(const std::string& id, const std::string& forward, const std::string& source) {
  return std::string(kFireEchoCommuneNowPrefix) + id + " forward_to_self=" + forward +
         " source=" + source;
}

struct ParseCase {
  const char* name;
  std::string message;
  std::optional<FireEchoCommuneNow> parsed;
};

TEST(FireEchoCommuneNow, ParserTable) {
  const std::string id = kId;
  const std::string upper = "ABCDEF12-3456-789A-BCDE-F12345678901";
  // After prior_session, fields may be separated by any run of whitespace, Unicode spaces
  // included. Unknown keys are ignored and a repeated key keeps its last value, but an invalid
  // value fails the whole parse even if a later repeat is valid. The id must be exactly 36 bytes
  // with hyphens in UUID positions and keeps its case; forward accepts only lower-case true or
  // false.
  const ParseCase cases[] = {
      {"clear", wire(id, "true", "clear"), FireEchoCommuneNow{id, true, "clear"}},
      {"compact", wire(id, "false", "compact"), FireEchoCommuneNow{id, false, "compact"}},
      {"EVENT body",
       R"(<EVENT type="msg" from="alpha">)" + wire(id, "true", "clear") + "</EVENT>",
       FireEchoCommuneNow{id, true, "clear"}},
      {"lower-case token",
       "fire_echo_commune_now prior_session=" + id + " forward_to_self=true source=clear",
       FireEchoCommuneNow{id, true, "clear"}},
      {"two blanks and a tab",
       std::string(kFireEchoCommuneNowPrefix) + id + "  forward_to_self=true\tsource=clear",
       FireEchoCommuneNow{id, true, "clear"}},
      {"unicode space",
       std::string(kFireEchoCommuneNowPrefix) + id + "\u2003forward_to_self=true source=clear",
       FireEchoCommuneNow{id, true, "clear"}},
      {"upper-case id kept", wire(upper, "true", "clear"), FireEchoCommuneNow{upper, true, "clear"}},
      {"unknown keys ignored", wire(id, "true", "clear") + " extra=1 word",
       FireEchoCommuneNow{id, true, "clear"}},
      {"repeated key, last counts", wire(id, "true", "clear") + " source=compact",
       FireEchoCommuneNow{id, true, "compact"}},
      {"bad value stops at once", wire(id, "true", "clear") + " source=x source=clear",
       std::nullopt},
      {"not a uuid", wire("not-a-uuid", "true", "clear"), std::nullopt},
      {"35 bytes", wire(id.substr(1), "true", "clear"), std::nullopt},
      {"37 bytes", wire(id + "0", "true", "clear"), std::nullopt},
      {"hyphen out of place", wire("0b7c6a521-111-2222-3333-444455556666", "true", "clear"),
       std::nullopt},
      {"no prior_session", "FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear",
       std::nullopt},
      {"no source", std::string(kFireEchoCommuneNowPrefix) + id + " forward_to_self=true",
       std::nullopt},
      {"no forward", std::string(kFireEchoCommuneNowPrefix) + id + " source=clear", std::nullopt},
      {"other source", wire(id, "true", "neither_clear_nor_compact"), std::nullopt},
      {"forward yes", wire(id, "yes", "clear"), std::nullopt},
      {"forward TRUE", wire(id, "TRUE", "clear"), std::nullopt},
      {"no token", "hello", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_fire_echo_commune_now(c.message), c.parsed) << c.name;
  }
  // Upper-case hex is accepted, but a non-hex letter such as g is not.
  EXPECT_TRUE(is_uuid_shape(upper));
  EXPECT_FALSE(is_uuid_shape("0b7c6a52-1111-2222-3333-44445555666g"));
  EXPECT_EQ(kFireEchoCommuneNowPrefix.size(), 36u);
}

// Records every call in order.
struct ArmRecorder {
  // Mutable because the recorder's methods are const and still have to append.
  mutable std::vector<std::string> calls;
  void dispatch_force(std::string_view id, bool forward, std::string_view source) const {
    calls.push_back("force " + std::string(id) + " " + (forward ? "true" : "false") + " " +
                    std::string(source));
  }
  void log_line(std::string_view line) const { calls.push_back("log " + std::string(line)); }
};
// Checks at compile time that the recorder satisfies the dispatcher concept the arm requires.
static_assert(FireArmDispatcher<ArmRecorder>);

TEST(FireEchoCommuneNow, ArmConsumesValidMessagesAndHandsOnTheRest) {
  ArmRecorder valid;
  // For a valid message the order is: log receipt, log the parsed fields, then dispatch.
  EXPECT_TRUE(handle_fire_echo_commune_arm(valid, wire(kId, "false", "compact")));
  EXPECT_EQ(valid.calls,
            (std::vector<std::string>{
                "log [FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                std::string("log [FIRE-EC] dispatching: prior_session=") + kId +
                    " forward_to_self=false source=compact",
                std::string("force ") + kId + " false compact"}));

  ArmRecorder bad;
  const std::string broken = wire("not-a-uuid", "true", "clear");
  // With the token present but a bad payload, the arm logs receipt and the failure, then returns
  // false without dispatching.
  EXPECT_FALSE(handle_fire_echo_commune_arm(bad, broken));
  EXPECT_EQ(bad.calls, (std::vector<std::string>{
                           "log [FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                           "log [FIRE-EC] payload parse failed (body_len=" +
                               std::to_string(broken.size()) +
                               "); falling through to MSG dispatch"}));

  // Prose that names the token, two blanks after it, or nothing of it: not claimed, no log.
  for (const std::string& message :
       {std::string(R"(<EVENT type="msg" from="a">about FIRE_ECHO_COMMUNE_NOW and )"
                    R"(prior_session, FIRE_ECHO_COMMUNE_NOW again</EVENT>)"),
        "FIRE_ECHO_COMMUNE_NOW  prior_session=" + std::string(kId) +
            " forward_to_self=true source=clear",
        std::string("an ordinary message")}) {
    ArmRecorder none;
    EXPECT_FALSE(handle_fire_echo_commune_arm(none, message)) << message;
    EXPECT_TRUE(none.calls.empty()) << message;
  }
}

}  // namespace
}  // namespace yav::wrapper
