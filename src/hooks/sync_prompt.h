// The offer of cross-machine sync of the history store, sent to a live agent as a message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "home/sync_settings.h"

namespace yav::hooks {

/// The `<qvl-psyche-sync-prompt>` block (1341 bytes, no final line feed).
std::string build_sync_prompt_block();

/// Whether the offer is due: `gh` is present and the state is `unset`, or `remind-later`
/// whose reminder time (compared as text with `now`) is absent or has come.
bool should_emit_sync_prompt(const home::SyncSettings& status, std::string_view now,
                             bool gh_present);

/// Whether a record could lead to an offer at `now` at all, whatever `gh` says; the `gh`
/// probe costs half a second, so it runs only when this holds.
bool sync_prompt_possible(const home::SyncSettings& status, std::string_view now);

/// What `deliver_sync_prompt_to_perch` did.
enum class SyncPromptOutcome {
  NotDue,         ///< the record or the absence of `gh` rules the offer out
  Delivered,      ///< the block went to the perch
  DeliveryFailed  ///< the offer was due but could not be delivered
};

/// Sends the block as a message to `perch_id` when the offer is due, then defers the next
/// offer by 12 hours (state `remind-later`), so an offer left unanswered does not come back
/// at every clear or start; the set-up turns the state to `enabled` when the user accepts.
/// Reads the sync record first and probes `gh` only when the record allows an offer.
SyncPromptOutcome deliver_sync_prompt_to_perch(std::string_view perch_id);

/// `deliver_sync_prompt_to_perch` with `gh_probe` in place of `store::gh_present`.
SyncPromptOutcome deliver_sync_prompt_to_perch(std::string_view perch_id,
                                               const std::function<bool()>& gh_probe);

}  // namespace yav::hooks
