/*
 * Tests the route guard that decides whether a write to a context slice may replace what is there.
 * decide_route_guard compares the attempt's source and time with the marker already in the file
 * and returns the decision with its log line. route_guard_write applies that decision to a real
 * file under a fake wall clock, marks what it writes and reports a SliceWriteState.
 */
#include "commune/route_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/time_text.h"
#include "live/support/live_fixture.h"
#include "platform/clock.h"

namespace yav::commune {
namespace {

using store::testing::read_text;
using store::testing::write_file;

// 2026-05-22T18:30:00Z
constexpr std::int64_t kT = 1779474600;

TEST(DecideRouteGuard, DecisionsAndTheirLines) {
  const Marker direct{"direct", "2026-05-22T18:30:00Z"};
  // A direct write always proceeds. An llm write is suppressed only behind a direct marker younger
  // than the window, and proceeds with no marker, after an llm marker, or when routed_at cannot be
  // parsed.
  const struct {
    const char* name;
    std::string source;
    std::optional<Marker> existing;
    std::int64_t now, window;
    GuardDecision decision;
  } cases[] = {
      {"direct",
       "direct",
       Marker{"llm", "x"},
       kT,
       60,
       {true, "[ROUTE-GUARD] decision=PROCEED for a slice=live (source=direct; always writes)"}},
      {"llm, no marker",
       "llm",
       std::nullopt,
       kT,
       60,
       {true,
        "[ROUTE-GUARD] decision=PROCEED for a slice=live (no existing marker; attempt "
        "source=llm at=2026-05-22T18:30:00Z)"}},
      {"llm after llm",
       "llm",
       Marker{"llm", "2026-05-22T18:29:59Z"},
       kT,
       60,
       {true,
        "[ROUTE-GUARD] decision=PROCEED for a slice=live (existing source=llm "
        "routed_at=2026-05-22T18:29:59Z; attempt source=llm at=2026-05-22T18:30:00Z)"}},
      {"malformed time",
       "llm",
       Marker{"direct", "yesterday"},
       kT,
       60,
       {true,
        "[ROUTE-GUARD] decision=PROCEED for a slice=live (malformed routed_at=yesterday; "
        "attempt source=llm at=2026-05-22T18:30:00Z)"}},
      {"inside window",
       "llm",
       direct,
       kT + 59,
       60,
       {false,
        "[ROUTE-GUARD] decision=SUPPRESS for a slice=live (existing source=direct "
        "routed_at=2026-05-22T18:30:00Z; attempt source=llm at=2026-05-22T18:30:59Z; "
        "window=60s; delta=59s)"}},
      {"at the window",
       "llm",
       direct,
       kT + 60,
       60,
       {true,
        "[ROUTE-GUARD] decision=PROCEED for a slice=live (existing source=direct "
        "routed_at=2026-05-22T18:30:00Z; attempt source=llm at=2026-05-22T18:31:00Z; "
        "window=60s; delta=60s \u2014 outside window)"}},
      {"future direct marker",
       "llm",
       direct,
       kT - 5,
       0,
       {false,
        "[ROUTE-GUARD] decision=SUPPRESS for a slice=live (existing source=direct "
        "routed_at=2026-05-22T18:30:00Z; attempt source=llm at=2026-05-22T18:29:55Z; "
        "window=0s; delta=-5s)"}},
      {"window 0, past marker",
       "llm",
       direct,
       kT,
       0,
       {true,
        "[ROUTE-GUARD] decision=PROCEED for a slice=live (existing source=direct "
        "routed_at=2026-05-22T18:30:00Z; attempt source=llm at=2026-05-22T18:30:00Z; "
        "window=0s; delta=0s \u2014 outside window)"}},
      {"offset honoured",
       "llm",
       Marker{"direct", "2026-05-22T20:30:00+02:00"},
       kT + 1,
       60,
       {false,
        "[ROUTE-GUARD] decision=SUPPRESS for a slice=live (existing source=direct "
        "routed_at=2026-05-22T20:30:00+02:00; attempt source=llm "
        "at=2026-05-22T18:30:01Z; window=60s; delta=1s)"}},
      {"other source", "user", direct, kT, 60, {true, std::nullopt}},
  };
  // Worked cases: with a direct marker at kT, an llm attempt at kT+59 under a 60 s window has
  // delta 59 and is suppressed, while at kT+60 the delta equals the window and proceeds. A marker
  // 5 s ahead suppresses even with window 0. The +02:00 offset names kT itself, so delta is 1. A
  // source other than direct or llm proceeds with no line.
  for (const auto& c : cases) {
    EXPECT_EQ(decide_route_guard("a", "live", c.source, c.existing, c.now, c.window), c.decision)
        << c.name;
  }
}

TEST(SliceWriteState, DebugTexts) {
  EXPECT_EQ(SliceWriteState::written().debug(), "Written");
  // The debug text quotes the error and escapes its inner quotes.
  EXPECT_EQ(SliceWriteState::io_error("write /x: \"no\"").debug(),
            "IoError(\"write /x: \\\"no\\\"\")");
  EXPECT_EQ((RouteOutcome{SliceWriteState::written(), SliceWriteState::skipped_no_project_name()})
                .debug(),
            "RouteOutcome { live: Written, project: SkippedNoProjectName }");
}

class RouteGuardWrite : public live::testing::LiveTest {};

TEST_F(RouteGuardWrite, WithholdsLlmBehindAFreshDirectWriteAndLogsIt) {
  // The fake clock fixes both the written routed_at and the guard's now. Entering work lets a
  // config file there set the window later.
  platform::FakeWallClock clock(std::chrono::system_clock::from_time_t(kT));
  enter(root() / "work");
  const auto file = root() / "live_context.md";
  EXPECT_EQ(route_guard_write("a", "live", file, "direct body\n", "direct"),
            SliceWriteState::written());
  EXPECT_EQ(read_text(file),
            "<!-- qvl:source=direct qvl:routed_at=2026-05-22T18:30:00Z -->\ndirect body\n");
  // Ten seconds later, an llm write is withheld under the default window. It is reported as
  // skipped_no_slice and logged to standard error, and the file keeps the direct body.
  clock.advance(std::chrono::seconds(10));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(route_guard_write("a", "live", file, "llm body\n", "llm"),
            SliceWriteState::skipped_no_slice());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("decision=SUPPRESS"), std::string::npos);
  EXPECT_NE(read_text(file).find("direct body"), std::string::npos);

  // The project's own window.
  write_file(root() / "work" / ".planning" / "config.json", R"({"route_guard_window_secs": 5})");
  // A project window of 5 s puts the 10 s delta outside it, so the llm write lands with its own
  // marker and time.
  EXPECT_EQ(route_guard_write("a", "live", file, "llm body\n", "llm"), SliceWriteState::written());
  EXPECT_EQ(read_text(file),
            "<!-- qvl:source=llm qvl:routed_at=2026-05-22T18:30:10Z -->\nllm body\n");
}

TEST_F(RouteGuardWrite, ReplacesTheFileWholeSoAReaderNeverSeesItTruncated) {
  const auto file = root() / "live_context.md";
  write_file(file, "old content\n");
  // A descriptor opened before the write still reads the old text. This shows the write swaps in a
  // new file instead of truncating this one, and no .tmp file is left behind.
  int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(route_guard_write("a", "live", file, "new\n", "direct"), SliceWriteState::written());
  char buffer[64] = {};
  ssize_t n = ::pread(reader, buffer, sizeof buffer, 0);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "old content\n");
  EXPECT_NE(read_text(file).find("new\n"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

TEST_F(RouteGuardWrite, FailedWriteIsAnIoErrorNamingThePath) {
  // A missing parent folder makes the write fail with an IoError whose text starts with the path.
  const auto file = root() / "missing-dir" / "live_context.md";
  auto state = route_guard_write("a", "project", file, "x", "direct");
  ASSERT_EQ(state.kind, SliceWriteState::Kind::IoError);
  EXPECT_TRUE(state.error.starts_with("write " + file.string() + ": ")) << state.error;
}

}  // namespace
}  // namespace yav::commune
