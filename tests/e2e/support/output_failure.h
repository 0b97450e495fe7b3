// Commands whose standard output takes nothing: what each says, its status, and what it
// leaves for the next reader. One table, run with each kind of failing output.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/spool_rows.h"

namespace yav::e2e {

/// Runs `yav args…` in the sandbox with `input`, its standard output one that fails.
using FailingOutputRun = std::function<RunResult(
    const Sandbox& box, const std::vector<std::string>& args, const std::string& input)>;

/// `yav args…` with `input`, its standard output given by `options` (no_reader,
/// closed_output), or any program's command line (a shell's redirection).
inline RunResult run_process(const std::vector<std::string>& argv, Process::Options options,
                             const std::string& input) {
  options.input = input;
  Process p(argv, std::move(options));
  RunResult r;
  r.exit_code = p.wait_exit(kCommandWait);
  r.out = p.out();
  r.err = p.err();
  return r;
}

/// Each command once with standard output as `run` gives it. `reader_gone`: the output is a
/// pipe whose reader has gone, which ends a command quietly; otherwise the output fails (a
/// full device, none at all), which every command but the hooks and the listener tells.
inline void expect_failing_output_handled(const FailingOutputRun& run, bool reader_gone) {
  namespace fs = std::filesystem;
  using ::testing::HasSubstr;
  using ::testing::Not;
  constexpr const char* kTold = "yav: cannot write to standard output: ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // Status with a failed output and with a reader gone; whether the failure is told.
    int failed_status;
    int gone_status;
    bool told;
  };
  const Case cases[] = {
      {"list", {"list", "--all"}, "", 1, 0, true},
      {"help", {"help"}, "", 1, 0, true},
      {"version", {"--version"}, "", 1, 0, true},
      // Delivered all the same: its status stands.
      {"send", {"send", "alice", "bob"}, "hello", 0, 0, true},
      // The answer waits in its spool: not handed out.
      {"ring", {"ring", "bob", "alice"}, "question?", 1, 1, true},
      // Claude Code's hooks never fail.
      {"hook", {"hook-check"}, R"({"session_id":"s-1"})", 0, 0, false},
      // The listener tells it itself and ends; what it did not print waits in the spool.
      {"poll", {"poll", "alice", "--once"}, "", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const fs::path alice = plant_perch(box);
    ASSERT_EQ(run_yav(box, {"setup", "bob"}).exit_code, 0);
    // Bob's answer to alice, or a message that alice's hook or listener would hand out. An
    // answer comes after its ring's question: bob, a stand-in here, sends it once the
    // question waits in his spool.
    const bool ring = c.args[0] == "ring";
    std::thread answerer;
    if (ring) {
      // The ring stores its question only once it has started, which takes its time under
      // load; it waits for its answer far longer than that.
      answerer = std::thread([&box] {
        if (wait_until([&] { return !spool_rows(box.yavery() / "bob").empty(); }, kCommandWait)) {
          (void)send(box, "alice", "bob", "the answer");
        }
      });
    } else {
      ASSERT_EQ(send(box, "alice", "bob", "the answer").exit_code, 0);
    }

    const RunResult r = run(box, c.args, c.input);
    if (answerer.joinable()) answerer.join();
    EXPECT_EQ(r.exit_code, reader_gone ? c.gone_status : c.failed_status) << r.err;
    if (c.told && !reader_gone) {
      EXPECT_THAT(r.err, HasSubstr(kTold));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr(kTold)));
    }
    std::vector<std::string> waiting;
    for (const auto& row : spool_rows(alice)) waiting.push_back(row.body);
    // Nothing that was not written was taken: the next reader has it. A message sent is
    // there beside it.
    if (c.args[0] == "send") {
      EXPECT_EQ(waiting, (std::vector<std::string>{"the answer", "hello"}));
    } else {
      EXPECT_EQ(waiting, std::vector<std::string>{"the answer"});
    }
    if (ring) {
      // Alice's hooks hand it out (a later ring would take only an answer to its own question).
      const RunResult hook = run_yav(box, {"hook-check"}, R"({"session_id":"s-1"})");
      EXPECT_THAT(hook.out, HasSubstr("the answer")) << hook.err;
    }
  }
}

}  // namespace yav::e2e
