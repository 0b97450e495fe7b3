// Notes a Self adds to its stored context after signing off: one dated, stamped section at
// the end of `live_context.md`, committed to the history store.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::live {

/// The success of an amendment.
struct AmendSignoffOutcome {
  bool amended = true;
};

/// Appends "\n\n## Post-Signoff Amendment (<local time with offset>)\n", the current
/// directory's YAML front block and the trimmed message to the stored context (the previous
/// content without its trailing white space, replaced whole), moves the commune cursor to
/// now, records the sign-off in the tracked record and commits. Errors: "empty amendment
/// body", "INVALID_ID:<id>", "NO-CONTEXT:<id> (nothing to amend — no stored context)",
/// "STORE_FAILED:<id> (nothing amended — the history store could not be set up: <why>)"
/// when the store failed and no context is in the agent's folder, "failed to create worktree
/// dir: {}", "failed to read context file: {}", "failed to write amended context: {}". An
/// unusable history store with the context in the folder only warns, once per process.
tl::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                    std::string_view message);

}  // namespace yav::live
