/*
 * Turns the end of a child run into one line a person can read. child_error_text cleans standard
 * error by decoding it lossily, stripping colour codes and trimming it. turn_failure uses that
 * text to pick a single reason, in a fixed order of preference. PsycheWrapper::run_child runs each
 * child with its output bounded while it is read and logs a host job that forbids breaking away
 * only once per wrapper.
 */
#include "wrapper/wrapper_children.h"

#include <fmt/format.h>

#include "base/terminal.h"
#include "base/utf8.h"
#include "home/psyche_failure.h"
#include "wrapper/psyche_wrapper.h"
#include "wrapper/reply_text.h"

namespace yav::wrapper {
namespace {

// A byte cut: text at or under `limit` bytes is left whole.
void cap(std::string& text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
}

}  // namespace

std::string child_error_text(const std::string& raw) {
  return std::string(base::trim_white_space(base::strip_ansi(base::decode_lossy(raw))));
}

std::optional<std::string> turn_failure(
    const tl::expected<platform::ChildResult, platform::SpawnError>& ran,
    std::chrono::seconds limit) {
  // The first check that applies gives the reason: a child that never started has no result to
  // look at, and a timeout is named before the exit status is checked.
  if (!ran) return ran.error().message;
  if (ran->timed_out) return fmt::format("no answer within {}s", limit.count());
  if (ran->success()) return std::nullopt;
  const std::string said = child_error_text(ran->err);
  // Anything on standard error wins over a signal or the exit status, reduced by
  // failure_reason_line to one line.
  if (!said.empty()) return home::failure_reason_line(said);
  // A term_signal of 0 means no signal ended the child.
  if (ran->term_signal != 0) return fmt::format("ended by signal {}", ran->term_signal);
  // Claude Code prints an API error as its answer: that says more than the exit status.
  const std::string answer = extract_claude_reply_text(base::decode_lossy(ran->out));
  if (!base::trim_white_space(answer).empty()) {
    // For example, an answer line "API Error: 500" with exit code 1 gives "API Error: 500 (exit
    // status 1)".
    return fmt::format("{} (exit status {})", home::failure_reason_line(answer), ran->exit_code);
  }
  return fmt::format("exited with status {}", ran->exit_code);
}

tl::expected<platform::ChildResult, platform::SpawnError> PsycheWrapper::run_child(
    const platform::ChildSpec& spec) const {
  // Bounded while it is read, not only afterwards.
  platform::ChildSpec limited = spec;
  limited.output_limit = limits_.output_cap;
  auto ran = services_.run(limited);
  if (ran && ran->inside_host_job && !told_inside_host_job_) {
    told_inside_host_job_ = true;
    log_.log("the job this wrapper runs in forbids breaking away: its children were started "
             "inside it, and end whenever that job is ended");
  }
  if (ran) {
    // Cut again here so the result hands back at most output_cap bytes of each stream, whatever
    // services_.run returned.
    cap(ran->out, limits_.output_cap);
    cap(ran->err, limits_.output_cap);
  }
  return ran;
}

}  // namespace yav::wrapper
