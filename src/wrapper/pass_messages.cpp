// The messages of one pass: each line the inner poll printed (and each a wrapper before this
// one left in flight) is recorded as in flight while it is handled, and handed to the arm it
// belongs to: an orphan-check wake, a sign-off, an echo fire, a drop file, a pulse, or a
// resumed turn whose answer is delivered. A message whose turn failed without answering
// stays recorded and gets a few more turns after growing pauses; the Self hears of one that
// none of them answered.
#include <fmt/format.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/program_to_start.h"
#include "wrapper/echo_arms.h"
#include "wrapper/envelope_predicates.h"
#include "wrapper/file_drop.h"
#include "wrapper/in_flight.h"
#include "wrapper/orphan_wake.h"
#include "wrapper/psyche_wrapper.h"
#include "wrapper/turn_retry.h"

namespace yav::wrapper {
namespace {

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::wall_now().time_since_epoch())
      .count();
}

}  // namespace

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
  return answer_message(line, pulse);
}

PsycheWrapper::LineOutcome PsycheWrapper::answer_message(const std::string& line, bool pulse) {
  auto turn = resume_turn(line);
  if (pulse && !turn.reply) {
    log_.log("[PULSE] no reply to the pulse; the next pulse tries again");
  }
  const bool answered = turn.reply && deliver_markers(line, *turn.reply);
  // A turn that answered keeps its answer whatever its exit status, so no answer is given
  // twice; a pulse carries nothing to keep.
  if (!turn.failure || answered || pulse) return LineOutcome::Continue;
  failed_turn_ = FailedTurn{*turn.failure, turn.timed_out};
  return LineOutcome::TurnFailed;
}

void PsycheWrapper::hold_failed_turn(const std::string& line, std::optional<std::uint64_t> id) {
  const FailedTurn failed = failed_turn_.value_or(FailedTurn{"unknown", false});
  failed_turn_.reset();
  if (!id) {
    auto ids = in_flight_.add({line});
    if (ids && !ids->empty()) id = ids->front();
  }
  if (failed.timed_out) {
    // A turn that used its whole time limit would most likely use it again, and the
    // wrapper serves nothing meanwhile: no further turn.
    give_up_message(line, id,
                    fmt::format("its turn was stopped at its time limit ({})", failed.reason));
    return;
  }
  // The record keeps when the next turn is due on the wall clock, so that a wrapper after
  // this one keeps the schedule.
  const std::int64_t failed_at = unix_ms_now();
  const auto failures = id ? in_flight_.mark_failed(
                                 *id,
                                 [&](std::uint32_t n) {
                                   return due_after(failed_at, retry_pause(limits_.retry_pause, n));
                                 })
                           : std::nullopt;
  if (!failures) {
    give_up_message(
        line, id,
        fmt::format("its turn failed ({}) and it could not be held for another", failed.reason));
    return;
  }
  if (*failures > kTurnRetries) {
    give_up_message(
        line, id, fmt::format("its turn failed {} times, the last: {}", *failures, failed.reason));
    return;
  }
  const auto pause = retry_pause(limits_.retry_pause, *failures);
  retry_due_[*id] = services_.steady_now() + pause;
  log_.log(fmt::format("[RETRY] turn for message id={} failed ({}); held, turn {} of {} in {}ms",
                       *id, failed.reason, *failures + 1, kTurnRetries + 1, pause.count()));
}

void PsycheWrapper::give_up_message(const std::string& line, std::optional<std::uint64_t> id,
                                    std::string_view reason, bool pair_ended) {
  if (id) {
    in_flight_.remove(*id);
    retry_due_.erase(*id);
  }
  log_.log(fmt::format("[RETRY] giving up message{} (body_len={}): {}; telling {}",
                       id ? fmt::format(" id={}", *id) : std::string(), line.size(), reason,
                       config_.self_id));
  const std::string notice =
      unanswered_notice({psyche_id_, config_.self_id, line, reason,
                         pair_ended ? std::filesystem::path() : platform::program_to_start()});
  bool sent = false;
  try {
    sent = services_.deliver(config_.self_id, psyche_id_, notice);
  } catch (...) {
  }
  if (!sent) log_.log(fmt::format("[RETRY] could not tell {} of it", config_.self_id));
}

void PsycheWrapper::give_up_held_messages() {
  for (const auto& entry : in_flight_.entries()) {
    if (entry.failures == 0) continue;
    if (entry.named_at_signoff) {
      // The sign-off's own answer named it to the Self: told once, not again in a notice
      // that would reach only the Self's next session.
      in_flight_.remove(entry.id);
      retry_due_.erase(entry.id);
      log_.log(fmt::format(
          "[RETRY] giving up message id={} (body_len={}): the pair ended before its next try; "
          "the sign-off named it to {}",
          entry.id, entry.body.size(), config_.self_id));
      continue;
    }
    give_up_message(entry.body, entry.id, "its turn failed and the pair ended before its next try",
                    /*pair_ended=*/true);
  }
}

void PsycheWrapper::run_due_retries() {
  std::vector<InFlightEntry> held;
  for (auto& entry : in_flight_.entries()) {
    if (entry.failures > 0) held.push_back(std::move(entry));
  }
  std::erase_if(retry_due_, [&](const auto& due) {
    return std::none_of(held.begin(), held.end(),
                        [&](const InFlightEntry& e) { return e.id == due.first; });
  });
  for (const auto& entry : held) {
    auto [at, fresh] = retry_due_.try_emplace(entry.id, services_.steady_now());
    if (fresh && entry.due_ms) {
      // Held by a wrapper before this one: due when the record says. A time further ahead
      // than the longest pause is a clock that jumped, and waits that pause at most.
      at->second += wait_until_due(*entry.due_ms, unix_ms_now(),
                                   retry_pause(limits_.retry_pause, kTurnRetries));
    }
    if (at->second > services_.steady_now()) continue;
    log_.log(fmt::format("[RETRY] message id={}: turn {} of {}", entry.id, entry.failures + 1,
                         kTurnRetries + 1));
    in_flight_.mark_started(entry.id);
    if (answer_message(entry.body, false) == LineOutcome::TurnFailed) {
      hold_failed_turn(entry.body, entry.id);
    } else {
      in_flight_.remove(entry.id);
      retry_due_.erase(entry.id);
    }
  }
}

std::optional<std::chrono::milliseconds> PsycheWrapper::next_retry_wait() const {
  if (retry_due_.empty()) return std::nullopt;
  auto first = retry_due_.begin()->second;
  for (const auto& [id, due] : retry_due_) first = std::min(first, due);
  const auto now = services_.steady_now();
  if (first <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(first - now);
}

PsycheWrapper::LineOutcome PsycheWrapper::handle_pass(const std::vector<std::string>& lines) {
  // The inner poll wrote each message to the record before printing it: those lines are
  // its entries, matched in order. A line it could not record is recorded here, and an entry
  // whose line never came (a poll that ended between the two) is run all the same.
  struct PassLine {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  // A message held after a failed turn waits for its own next turn.
  auto recorded = in_flight_.entries();
  std::erase_if(recorded, [](const InFlightEntry& e) { return e.failures > 0; });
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
    if (outcome == LineOutcome::TurnFailed) {
      hold_failed_turn(line.text, line.id);
    } else if (line.id) {
      in_flight_.remove(*line.id);
    }
    if (outcome == LineOutcome::BreakLoop) return outcome;
  }
  return LineOutcome::Continue;
}

PsycheWrapper::LineOutcome PsycheWrapper::run_recorded_turns() {
  std::vector<InFlightEntry> given_up;
  auto entries = in_flight_.load(&given_up);
  for (const auto& entry : given_up) {
    if (!needs_in_flight_record(entry.body)) continue;
    give_up_message(
        entry.body, std::nullopt,
        fmt::format("its turn was begun {} times by wrappers that died in it", entry.starts));
  }
  // Held after a failed turn: the retries give them their next one, unless they were held
  // by a pair that has ended.
  if (config_.new_pair) give_up_held_messages();
  std::erase_if(entries, [](const InFlightEntry& e) { return e.failures > 0; });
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
    if (outcome == LineOutcome::TurnFailed) {
      hold_failed_turn(entry.body, entry.id);
    } else {
      in_flight_.remove(entry.id);
    }
    if (outcome == LineOutcome::BreakLoop) return outcome;
  }
  return LineOutcome::Continue;
}

}  // namespace yav::wrapper
