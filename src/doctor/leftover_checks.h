// The doctor's checks for leftover perch directories: flat copies of nested perches, Psyche
// perches without their Self, and worker perches of sub-agents that are gone.
#pragma once

#include <vector>

#include "doctor/diag.h"

namespace yav::doctor {

/// Ids with both a flat `<yavery>/<id>` and a nested `<yavery>/<parent>/nested/<id>` copy.
/// `fix` removes the flat copy only when it is provably the nested perch's leftover: its
/// record names the same parent, it is offline, its spool holds nothing undelivered and it
/// carries no nested perches of its own.
std::vector<DiagResult> check_flat_nested_duplicates(bool fix);
/// Nested Psyche perches whose parent folder has no perch record.
std::vector<DiagResult> check_orphan_psyches();
/// "orphan workers": worker perches that do not listen and whose Self's session is over.
/// `fix` removes those whose spool holds nothing undelivered.
DiagResult check_orphan_workers(bool fix);

}  // namespace yav::doctor
