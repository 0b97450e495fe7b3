/*
 * Decides when to offer cross-machine sync and sends the fixed offer text to a perch.
 * `deliver_sync_prompt_to_perch` reads the sync record and gates on `sync_prompt_possible` before
 * it pays for the `gh` probe. It then delivers the block and reads the record again. If the record
 * still allows an offer, it stores `RemindLater` with a reminder time `kRemindAfterSeconds` past
 * now. The sync settings record is the only shared state, and the probe can be passed in.
 */
#include "hooks/sync_prompt.h"

#include "base/time_text.h"
#include "store/gh_client.h"
#include "store/remote_sync.h"
#include "transport/delivery.h"

namespace yav::hooks {

namespace {

// The "12h" in the third option and the wording about recorded declines and cooldowns must match
// `kRemindAfterSeconds` and the state writes below. Change them together.
constexpr std::string_view kSyncPromptBlock = R"yav(<qvl-psyche-sync-prompt>
  <instructions>
Render an AskUserQuestion offering cross-machine Psyche context sync via a private GitHub repo (`qvl-agent-storage`).

Before invoking AskUserQuestion, write one short pre-question line, e.g. "Cross-machine Psyche context sync via a private GitHub repo is available."

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Enable now" — On selection: run /psyche-sync-setup to configure the private GitHub repo and enable sync.

  2. "No, never" — On selection: the sync is marked declined; you will not be re-prompted. Acknowledge briefly ("OK, won't ask again.") and continue with the user's prior intent. (The decline is recorded automatically by the sync state machine.)

  3. "Remind me in 12h" — On selection: defer the offer. Acknowledge briefly ("OK, I'll ask again later.") and continue. (The 12h cooldown is recorded automatically by the sync state machine.)

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking) as "Remind me in 12h", and explicit refusals (no / never) as "No, never".

After completing the user's choice, return control to whatever the user was working on before this prompt.
  </instructions>
</qvl-psyche-sync-prompt>)yav";

// How long an unanswered offer waits before it is made again.
constexpr std::int64_t kRemindAfterSeconds = 12 * 3600;

}  // namespace

// Returns a fresh copy of the constant on each call.
std::string build_sync_prompt_block() {
  return std::string(kSyncPromptBlock);
}

bool sync_prompt_possible(const home::SyncSettings& status, std::string_view now) {
  switch (status.state) {
    case home::SyncState::Unset:
      return true;
    case home::SyncState::RemindLater:
      // A `RemindLater` record with no reminder time is due at once. Otherwise the two texts are
      // compared lexically, so `now` and the stored time must share one fixed-width form to order
      // correctly.
      return !status.remind_after_ts || now >= std::string_view(*status.remind_after_ts);
    case home::SyncState::Enabled:
    case home::SyncState::Declined:
    case home::SyncState::Failing:
      // The states named here get no offer. The return after the switch covers a value outside the
      // enumeration.
      return false;
  }
  return false;
}

bool should_emit_sync_prompt(const home::SyncSettings& status, std::string_view now,
                             bool gh_present) {
  return gh_present && sync_prompt_possible(status, now);
}

SyncPromptOutcome deliver_sync_prompt_to_perch(std::string_view perch_id) {
  return deliver_sync_prompt_to_perch(perch_id, [] { return store::gh_present(); });
}

SyncPromptOutcome deliver_sync_prompt_to_perch(std::string_view perch_id,
                                               const std::function<bool()>& gh_probe) {
  // `now` is read once, so the due check, `last_prompted_ts` and the base of the next reminder all
  // use the same instant.
  const std::string now = base::now_iso_utc();
  const home::SyncSettings before = home::read_sync_settings();
  // The record alone is checked first, so the slow `gh` probe runs only when an offer could
  // follow.
  if (!sync_prompt_possible(before, now)) return SyncPromptOutcome::NotDue;
  if (!should_emit_sync_prompt(before, now, gh_probe())) return SyncPromptOutcome::NotDue;
  if (!transport::deliver_body_anonymous(perch_id, build_sync_prompt_block()))
    return SyncPromptOutcome::DeliveryFailed;
  // Read again: the probe took half a second, in which a set-up may have finished.
  home::SyncSettings record = home::read_sync_settings();
  // The set-up may have moved the record to a state with no offer, such as `Enabled`. That record
  // is kept as it is, and the outcome is still `Delivered`.
  if (!sync_prompt_possible(record, now)) return SyncPromptOutcome::Delivered;
  record.state = home::SyncState::RemindLater;
  record.last_prompted_ts = now;
  // The reminder is computed from the same `now`; for example, now plus 43200 seconds.
  record.remind_after_ts = store::next_retry_ts(now, kRemindAfterSeconds);
  (void)home::write_sync_settings(record);
  return SyncPromptOutcome::Delivered;
}

}  // namespace yav::hooks
