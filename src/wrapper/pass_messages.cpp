// The messages of one pass: each line the inner poll printed (and each a wrapper before this
// one left in flight) is recorded as in flight while it is handled, and handed to the arm it
// belongs to: an orphan-check wake, a sign-off, an echo fire, a drop file, a pulse, or a
// resumed turn whose answer is delivered.
#include <fmt/format.h>

#include <algorithm>

#include "wrapper/echo_arms.h"
#include "wrapper/envelope_predicates.h"
#include "wrapper/file_drop.h"
#include "wrapper/in_flight.h"
#include "wrapper/orphan_wake.h"
#include "wrapper/psyche_wrapper.h"

namespace yav::wrapper {

PsycheWrapper::LineOutcome PsycheWrapper::handle_line(const std::string& line) {
  if (is_orphan_check_wake(line)) {
    // The pass ends without a turn for it, and the next begins with the orphan check.
    log_.log("[ORPHAN] ORPHAN_CHECK_NOW received: checking the Self before the next poll");
    return LineOutcome::Continue;
  }
  if (is_init_signoff_envelope(line)) {
    if (!signoff_request_trusted(line)) {
      log_.log(fmt::format(
          "[SIGNOFF] dropped an init_signoff without this sign-off's token ({} bytes); not "
          "signing off",
          line.size()));
      return LineOutcome::Continue;
    }
    (void)final_session(line);
    return LineOutcome::BreakLoop;
  }
  if (handle_fire_echo_commune_arm(*this, line)) return LineOutcome::Continue;
  switch (handle_file_drop_arm(*this, line)) {
    case FileDropOutcome::Continue:
      return LineOutcome::Continue;
    case FileDropOutcome::BreakLoop:
      log_.log("file_drop signoff teardown — breaking inner-poll loop");
      return LineOutcome::BreakLoop;
    case FileDropOutcome::Miss:
      break;
  }
  const bool pulse = is_pulse_trigger(line);
  if (pulse && bound_wake_) return LineOutcome::Continue;
  if (pulse && !pulse_psyche_) {
    log_.log("[PULSE] pulse-psyche=off — skipping resume; echo gate fires next iteration");
    return LineOutcome::Continue;
  }
  file_direct_commune(line);
  auto response = resume_session_checked(line);
  if (pulse && !response) {
    log_.log("[PULSE] no reply to the pulse; the next pulse tries again");
  }
  if (response) deliver_markers(line, *response);
  return LineOutcome::Continue;
}

PsycheWrapper::LineOutcome PsycheWrapper::handle_pass(const std::vector<std::string>& lines) {
  // The inner poll wrote each message to the record before printing it: those lines are
  // its entries, matched in order. A line it could not record is recorded here, and an entry
  // whose line never came (a poll that ended between the two) is run all the same.
  struct PassLine {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  auto recorded = in_flight_.entries();
  std::vector<bool> matched(recorded.size(), false);
  std::vector<PassLine> pass;
  std::vector<std::string> unrecorded;
  for (const auto& line : lines) {
    std::optional<std::uint64_t> id;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      if (!matched[i] && recorded[i].body == line) {
        matched[i] = true;
        id = recorded[i].id;
        break;
      }
    }
    if (!id && needs_in_flight_record(line)) unrecorded.push_back(line);
    pass.push_back({line, id});
  }
  for (std::size_t i = recorded.size(); i-- > 0;) {
    if (!matched[i]) pass.insert(pass.begin(), PassLine{recorded[i].body, recorded[i].id});
  }
  // Sign-off requests stay last, wherever they came from.
  std::stable_partition(pass.begin(), pass.end(), [](const PassLine& line) {
    auto drop = parse_file_drop_event(line.text);
    return !(is_init_signoff_envelope(line.text) || (drop && drop->kind == "signoff"));
  });
  if (!unrecorded.empty()) {
    auto ids = in_flight_.add(unrecorded);
    if (!ids) log_.log("[IN-FLIGHT] handling this pass unrecorded");
    std::size_t next = 0;
    for (auto& line : pass) {
      if (ids && !line.id && next < ids->size() && line.text == unrecorded[next]) {
        line.id = (*ids)[next++];
      }
    }
  }
  for (const auto& line : pass) {
    if (line.id) in_flight_.mark_started(*line.id);
    const LineOutcome outcome = handle_line(line.text);
    if (line.id) in_flight_.remove(*line.id);
    if (outcome == LineOutcome::BreakLoop) return outcome;
  }
  return LineOutcome::Continue;
}

PsycheWrapper::LineOutcome PsycheWrapper::run_recorded_turns() {
  const auto entries = in_flight_.load();
  if (entries.empty()) return LineOutcome::Continue;
  log_.log(fmt::format(
      "[IN-FLIGHT] {} message(s) left by a wrapper that ended mid-pass; handling them first",
      entries.size()));
  for (const auto& entry : entries) {
    if (!needs_in_flight_record(entry.body)) {
      // Never recorded by a wrapper: above all, an old sign-off must not end this pair.
      log_.log(fmt::format("[IN-FLIGHT] skipping entry id={} (body_len={}): not a message to run",
                           entry.id, entry.body.size()));
      in_flight_.remove(entry.id);
      continue;
    }
    in_flight_.mark_started(entry.id);
    const LineOutcome outcome = handle_line(entry.body);
    in_flight_.remove(entry.id);
    if (outcome == LineOutcome::BreakLoop) return outcome;
  }
  return LineOutcome::Continue;
}

}  // namespace yav::wrapper
