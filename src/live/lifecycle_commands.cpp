/*
 * Command handlers for the live lifecycle. Start and revive differ only in the last StartRequest
 * field they pass to run_live_start. Signoff checks the id, delegates to signoff_result, and turns
 * its outcome into one status line plus optional reports. All output goes through emit_text, which
 * ignores write and flush failures.
 */
#include "live/lifecycle_commands.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/perch_id.h"
#include "base/shell_command.h"
#include "live/signoff.h"
#include "live/start.h"
#include "platform/console_text.h"
#include "platform/program_to_start.h"

namespace yav::live {
namespace {

// Flushes after each write. The results of both calls are dropped, so a broken stream never
// changes the exit status.
void emit_text(std::FILE* stream, std::string_view text) {
  (void)platform::write_text(stream, text);
  (void)platform::flush_text(stream);
}

}  // namespace

int run_start(const std::string& id, std::optional<std::uint64_t> period, bool pulse_psyche) {
  return run_live_start(StartRequest{id, period, pulse_psyche, false});
}

int run_revive(const std::string& id, std::optional<std::uint64_t> period, bool pulse_psyche) {
  // Same request as run_start except that the last field is true.
  return run_live_start(StartRequest{id, period, pulse_psyche, true});
}

int run_signoff(const std::string& id, const std::optional<std::string>& has_psyche,
                const std::optional<std::string>& message) {
  if (auto ok = base::validate_id(id); !ok) {
    emit_text(stderr, fmt::format("INVALID_ID:{}\n", ok.error().message()));
    return 1;
  }
  // An id that passes validation must still classify as a Self. Any other perch kind is refused
  // with exit status 1.
  if (base::classify(id) != base::PerchKind::Self_) {
    emit_text(stderr, fmt::format("INVALID_ID:{} is not a live agent's own id\n", id));
    return 1;
  }
  const SignoffOutcome done = signoff_result(id, parse_has_psyche(has_psyche), message);
  const std::string listener =
      done.listener_ran ? "listener stopped" : "its listener had stopped already";
  // The wording depends on whether a Psyche was reached. With a message, the commune is reported
  // as filed only in that case.
  if (done.psyche_reached) {
    emit_text(stdout, fmt::format("SIGNED_OFF:{} ({}-psyche takes its final turn{}; {})\n", id, id,
                                  message ? ", final commune filed" : "", listener));
  } else {
    emit_text(stdout, fmt::format("SIGNED_OFF:{} (no Psyche reached{}; {})\n", id,
                                  message ? ", so the final commune was not filed" : "", listener));
  }
  if (!done.unanswered.empty()) emit_text(stdout, unanswered_at_signoff_text(id, done.unanswered));
  if (!done.unfiled_summaries.empty()) {
    emit_text(stdout, unfiled_at_signoff_text(id, done.unfiled_summaries));
  }
  return 0;
}

int run_deprecated_signoff(std::string_view command, const std::string& id,
                           const std::optional<std::string>& has_psyche) {
  emit_text(stderr, fmt::format("`yav {}` is deprecated: use `{}` instead\n", command,
                                base::shell_command(platform::program_to_start(),
                                                    {"live", "signoff", id})));
  return run_signoff(id, has_psyche, std::nullopt);
}

}  // namespace yav::live
