// Every road that writes a perch record or its `ready` entry bumps the perches' stamp, so a
// session noted as owning no perch is looked for again, and found, once one names it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "home/layout.h"
#include "home/perches_stamp.h"
#include "hooks/perch_lookup.h"
#include "hooks/support/env_var.h"
#include "hooks/support/set_file_clock.h"
#include "hooks/support/temp_home.h"
#include "hooks/worker_perch.h"
#include "live/start.h"
#include "transport/poll_listener.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;

class PerchWriters : public ::testing::Test {
 protected:
  // A Self perch written in place, as no yav writer does: the stamp does not change.
  fs::path planted(const std::string& id, const std::string& session, bool ready) {
    const fs::path dir = yavery_ / id;
    fs::create_directories(dir);
    std::ofstream(dir / "info.json")
        << R"({"yav_id":")" << id << R"(","started":"s","mode":"m","pid":"BUSY","session_id":")"
        << session << R"(","state":"listener"})";
    if (ready) {
      std::ofstream(dir / "ready").flush();
    } else {
      fs::remove(dir / "ready");
    }
    return dir;
  }
  // Waits (with a generous deadline) for what a listener writes last when it is ready.
  static bool wait_for(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!fs::exists(file, ec)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  test::TempHome home_;
  fs::path yavery_ = home_.home() / "yavery";
};

TEST_F(PerchWriters, ASessionNotedWithoutPerchIsFoundOnceAnyRoadWritesOneNamingIt) {
  test::EnvVar session_env("YAV_SESSION_ID", "lonely");
  struct Case {
    const char* what;
    std::function<void()> road;
    std::optional<std::string> owner;  ///< the perch found afterwards
  };
  std::thread listener;
  const fs::path heard = yavery_ / "patched" / "nested" / "patched-psyche";
  const Case cases[] = {
      {"a listener's record",
       [&] {
         transport::PollOptions options;
         // An id that nests the perch, so that no project history is written (and bumps)
         // beside its record; the perch is a listener's all the same.
         options.id = "patched-psyche";
         options.session_id = "lonely";
         options.timeout_ms = 50;
         listener = std::thread([options] {
           std::FILE* out = std::tmpfile();
           (void)transport::run_poll(options, nullptr, out);
           if (out != nullptr) std::fclose(out);
         });
         ASSERT_TRUE(wait_for(heard / "status"));
       },
       "patched-psyche"},
      {"a live start", [&] { ASSERT_TRUE(bind_self_perch("started", std::nullopt)); }, "started"},
      {"a patch of the record by the Claude Code process",
       [&] { ASSERT_TRUE(hooks::patch_session_id(yavery_ / "patched", "lonely")); }, "patched"},
      {"ready made for a record that names the session",
       [&] { ASSERT_TRUE(home::mark_perch_ready(yavery_ / "waiting")); }, "waiting"},
      // A worker carries its parent's session but is never the session's perch.
      {"a worker perch",
       [&] { ASSERT_TRUE(hooks::spawn_worker_perch("patched", "lonely", "agent-1")); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hooks::clear_session_cache();
    fs::remove_all(yavery_);
    planted("patched", "other", true);
    planted("waiting", "lonely", false);
    // Long after every change so far, so that the yavery folder's time is trusted.
    const test::SetFileClock clock(std::chrono::system_clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(hooks::find_perch_by_session("lonely", clock));  // makes the stamp
    EXPECT_FALSE(hooks::find_perch_by_session("lonely", clock));  // notes the session
    // A record written in place is not even read now: the note answers.
    planted("waiting", "lonely", true);
    EXPECT_FALSE(hooks::find_perch_by_session("lonely", clock));
    planted("waiting", "lonely", false);
    const auto before = home::read_perches_stamp();
    ASSERT_TRUE(before);

    c.road();
    EXPECT_NE(home::read_perches_stamp(), before);
    const auto found = hooks::find_perch_by_session("lonely", clock);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.owner);
    if (listener.joinable()) {
      fs::remove(heard / "ready");
      listener.join();
    }
  }
}

}  // namespace
}  // namespace yav::live
