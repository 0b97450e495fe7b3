// cleanup-session on perches of several sessions: what each kind of perch becomes, and what
// is never touched (a Psyche perch, another session, undelivered messages, a reused pid).
#include "doctor/session_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "doctor/support/doctor_home.h"
#include "live/support/stand_in.h"
#include "platform/process.h"
#include "transport/spool.h"

namespace yav::doctor::testing {
namespace {

using ::testing::HasSubstr;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Record in_session(std::string session, std::string state = "listener",
                  std::string pid = "\"BUSY\"") {
  Record r;
  r.session = std::move(session);
  r.state = std::move(state);
  r.pid = std::move(pid);
  return r;
}

// A process that is not a yav listener, whose pid a stale record may name.
class Sleeper : public live::testing::StandIn {
 public:
  Sleeper() : StandIn({}, {}) {}
};

std::string run(const std::optional<std::string>& session, CleanupOptions options = {}) {
  ::testing::internal::CaptureStderr();
  cleanup_session(session, options);
  return ::testing::internal::GetCapturedStderr();
}

using SessionCleanup = DoctorHome;

TEST_F(SessionCleanup, EachKindOfPerchOfTheSessionIsTreatedAsItShouldBe) {
  Sleeper stranger;
  perch("l", in_session("S"), true);
  perch("l/nested/l-w1", in_session("S", "working", "0"), true);
  spool(perch("l/nested/l-w2", in_session("S", "working", "0"), true), {{"unread"}});
  perch("l/nested/l-psyche", in_session("S", "psyche", "0"), true);
  // A record that names the session but is not a whole record, over a nested Psyche perch.
  fs::create_directories(yavery() / "u");
  std::ofstream(yavery() / "u/info.json") << R"({"session_id":"S"})";
  perch("u/nested/u-psyche", in_session("S", "psyche"), true);
  perch("r", in_session("S", "listener", std::to_string(stranger.pid())), true);
  perch("other", in_session("T"), true);
  perch("spaced", std::nullopt, true);
  std::ofstream(yavery() / "spaced/info.json") << R"({"session_id": "S","state":"listener"})";
  std::ofstream(yavery() / ".session-cache") << "S l";

  const std::string err = run("S");
  EXPECT_EQ(err,
            "\x1b[36m✖ CLEANED:l (session cleanup)\x1b[0m\n"
            "\x1b[36m✖ CLEANED:l-w1 (session cleanup)\x1b[0m\n"
            "\x1b[36m✖ KEPT:l-w2 (session cleanup — soft-stopped, not removed: 1 undelivered "
            "message(s) kept)\x1b[0m\n"
            "\x1b[36m✖ CLEANED:r (session cleanup)\x1b[0m\n"
            "\x1b[36m✖ KEPT:u (session cleanup — soft-stopped, not removed: it holds nested "
            "perches)\x1b[0m\n");
  EXPECT_FALSE(present(yavery() / "l/ready"));
  EXPECT_TRUE(present(yavery() / "l/info.json"));
  EXPECT_FALSE(present(yavery() / "l/nested/l-w1"));
  EXPECT_FALSE(present(yavery() / "l/nested/l-w2/ready"));
  EXPECT_TRUE(present(yavery() / "l/nested/l-w2/spool.db"));
  EXPECT_TRUE(present(yavery() / "l/nested/l-psyche/ready"));
  EXPECT_TRUE(present(yavery() / "u/nested/u-psyche/ready"));
  EXPECT_TRUE(present(yavery() / "other/ready"));
  EXPECT_TRUE(present(yavery() / "spaced/ready"));
  EXPECT_FALSE(present(yavery() / ".session-cache"));
  // The pid in r's record belongs to a process that is not r's listener.
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(stranger.pid())));

  // A later run finds the soft-stopped perches again and reports them the same way.
  const std::string again = run("S");
  EXPECT_THAT(again, HasSubstr("✖ CLEANED:l (session cleanup)\x1b[0m\n"));
  EXPECT_THAT(again, ::testing::Not(HasSubstr("already")));
}

TEST_F(SessionCleanup, TheSessionComesFromTheArgumentThenTheEnvironmentThenMatchesNothing) {
  perch("empty", in_session(""), true);
  perch("env", in_session("E"), true);
  env_.set("YAV_SESSION_ID", "E");
  EXPECT_EQ(run(std::nullopt), "\x1b[36m✖ CLEANED:env (session cleanup)\x1b[0m\n");
  EXPECT_TRUE(present(yavery() / "empty/ready"));
  env_.unset("YAV_SESSION_ID");
  perch("env", in_session("E"), true);
  EXPECT_EQ(run(std::nullopt), "");
  EXPECT_TRUE(present(yavery() / "env/ready"));
  EXPECT_EQ(run(""), "\x1b[36m✖ CLEANED:empty (session cleanup)\x1b[0m\n");
}

// The SessionEnd hook's two steps: at once a soft stop of every perch, the live Self too (its
// senders spool and `list` shows it offline); then the finish, which wakes the Self's Psyche
// wrapper, which would otherwise notice the end only at its next pulse.
TEST_F(SessionCleanup, AnEndedSessionsLiveSelfStopsAtOnceAndItsWrapperIsWoken) {
  perch("eve", in_session("S", "live"), true);
  perch("eve/nested/eve-w1", in_session("S", "working", "0"), true);
  perch("eve/nested/eve-psyche", in_session("S", "psyche"), true);
  pid_file("eve", live_pid());
  // A live Self without a running wrapper: nobody to wake.
  perch("ann", in_session("S", "live"), true);
  const CleanupOptions quick{.finish = false, .report = false};
  EXPECT_EQ(cleanup_session("S", quick), 3u);
  EXPECT_FALSE(present(yavery() / "eve/ready"));
  EXPECT_TRUE(present(yavery() / "eve/info.json"));
  EXPECT_FALSE(present(yavery() / "eve/nested/eve-w1/ready"));
  EXPECT_TRUE(present(yavery() / "eve/nested/eve-w1/info.json"));
  EXPECT_TRUE(present(yavery() / "eve/nested/eve-psyche/ready"));
  EXPECT_FALSE(present(yavery() / "eve/nested/eve-psyche/spool.db")) << "woken too early";

  EXPECT_EQ(run("S", {.finish = true, .report = true}),
            "\x1b[36m✖ CLEANED:ann (session cleanup)\x1b[0m\n"
            "\x1b[36m✖ CLEANED:eve (session cleanup)\x1b[0m\n"
            "\x1b[36m✖ CLEANED:eve-w1 (session cleanup)\x1b[0m\n");
  EXPECT_FALSE(present(yavery() / "eve/nested/eve-w1"));
  auto wake = transport::peek_all(yavery() / "eve/nested/eve-psyche");
  ASSERT_TRUE(wake);
  ASSERT_EQ(wake->size(), 1u);
  EXPECT_EQ(wake->front().body, "ORPHAN_CHECK_NOW");
  EXPECT_EQ(wake->front().from_id, "");
  EXPECT_FALSE(present(yavery() / "ann/nested")) << "a wrapper that does not run is not woken";
}

}  // namespace
}  // namespace yav::doctor::testing
