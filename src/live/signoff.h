// The graceful end of a live agent (`live signoff`): the Psyche asked for its final turn with
// the init_signoff envelope, the final commune filed into the history store, the commune
// cursor moved, the sign-off recorded, and the Self's listener stopped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message_gist.h"
#include "commune/route_guard.h"
#include "home/wrapper_state.h"

namespace yav::live {

/// An echo commune summary the Psyche held for another try and never filed.
struct UnfiledSummary {
  /// The summary's `timestamp`, as yav shows another's words (`base::shown_text`).
  std::string made_at;
  /// Its first line, as `base::message_gist` gives it.
  std::string first_line;
  bool operator==(const UnfiledSummary&) const = default;
};

/// What a sign-off did.
struct SignoffOutcome {
  bool signed_off = true;
  bool has_psyche = false;
  /// The Psyche perch was ready, so it was sent the envelope.
  bool psyche_reached = false;
  /// The messages the Psyche held for another try after a failed turn when the sign-off
  /// began, in order: the pair ends before that try, and the Self is told of them here
  /// rather than by a notice in its spool.
  std::vector<base::MessageGist> unanswered;
  /// Of the messages held so, the echo commune's own summaries (type `echo_commune`, from the
  /// agent's Psyche): no one sent them and no one waits for an answer, so they are told apart
  /// from `unanswered`, as summaries that were not filed.
  std::vector<UnfiledSummary> unfiled_summaries;
  /// A listener of the Self ran when the sign-off began (it ends it); false for a perch that
  /// was stopped before, as `stop` leaves it.
  bool listener_ran = false;
};

/// The sign-off sequence of `self_id`. With `has_psyche`, first marks each message its
/// Psyche holds for another try as named here (`home::name_held_at_signoff`) and gives their
/// gists (the echo commune's summaries apart); a record that cannot be read is warned of and names
/// none, and the wrapper tells of them as the pair ends. With `has_psyche` and a ready Psyche
/// perch: composes the init_signoff envelope (from the stored context as it stands before the final
/// commune), routes the final commune `message` into the history store, then delivers the
/// envelope, sets the commune cursor, records the `signoff` row and tracked identity, and
/// sweeps the Self's dead worker perches. In every case ends the Self's listener (never this
/// process) and soft-stops the Self perch. Every step settles its own failures.
SignoffOutcome signoff_result(std::string_view self_id, bool has_psyche,
                              const std::optional<std::string>& message,
                              const home::WrapperStateWait& wait = {});

/// The lines that follow SIGNED_OFF for the messages of `unanswered` (none: empty): one
/// that says what became of them, then one per message, indented, naming its sender and,
/// after a fixed label, its first line.
std::string unanswered_at_signoff_text(std::string_view self_id,
                                       const std::vector<base::MessageGist>& unanswered);

/// The lines that follow SIGNED_OFF for the summaries of `unfiled` (none: empty): one that
/// says they are the echo commune's, not filed and from no sender, then one per summary,
/// indented, with when it was made and, after a fixed label, its first line.
std::string unfiled_at_signoff_text(std::string_view self_id,
                                    const std::vector<UnfiledSummary>& unfiled);

/// Routes a final commune as a direct write: subject the first non-blank line (trimmed, at
/// most 80 characters) or "signoff"; logs the outcome on standard error.
commune::RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view body);

/// Waits for the Psyche's session id and records the `signoff` row and tracked identity.
void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id,
                          const home::WrapperStateWait& wait = {});

/// "written", "skipped(no-slice)", "skipped(no-project-name)" or "io-error(<text>)".
std::string slice_state_label(const commune::SliceWriteState& state);

/// The HAS_PSYCHE word: absent counts as yes; "0", "false", "no", "off" and "n" (any case)
/// as no; any other word as yes.
bool parse_has_psyche(const std::optional<std::string>& word);

}  // namespace yav::live
