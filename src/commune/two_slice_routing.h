// Two-slice routing: a context body's live slice goes to the agent's `live_context.md`, its
// project slice to the project's `<self_id>.md`, each in its own worktree of the history
// store and committed there. Each slice is written and committed under its worktree's
// lock (a project worktree is shared by every agent of the project); the sync that follows
// runs after the lock is released.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "commune/route_guard.h"

namespace yav::commune {

/// Routes both slices of `body` through the route guard with `source` ("direct" or "llm").
/// The project is the one of the `cwd` in the Self's perch record. Each written slice is
/// committed with the subject "{subject_tag}: {self_id} {live_context|project_context} —
/// {short}"; a failed commit leaves the state Written. Never fails.
RouteOutcome route_two_slice_with_precedence(std::string_view self_id, std::string_view body,
                                             std::string_view subject_tag, std::string_view short_,
                                             std::string_view source);

/// The same without marker and guard: each slice is written verbatim.
RouteOutcome route_two_slice_outcome(std::string_view self_id, std::string_view body,
                                     std::string_view subject_tag, std::string_view short_);

/// The plain form: verbatim writes, failures as lines on standard error, and the project
/// from the current directory's repository names. Fails only for an empty id.
tl::expected<void, std::string> route_two_slice(std::string_view self_id, std::string_view body,
                                                std::string_view subject_tag,
                                                std::string_view short_);

/// The short subject callers pass: the first line that is not blank, trimmed, cut to 80
/// characters; `fallback` when every line is blank.
std::string short_subject(std::string_view body, std::string_view fallback);

}  // namespace yav::commune
