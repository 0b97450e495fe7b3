// The doctor's checks of the home directory and its perch directories: the layout, the
// exported variables, stale perches, orphan directories and offline perches.
#pragma once

#include <chrono>
#include <vector>

#include "doctor/diag.h"

namespace yav::doctor {

/// A directory without a perch record is left alone this long after its last change: it may
/// be a perch that is being created.
inline constexpr std::chrono::seconds kOrphanGrace{60};

/// "qvl layout": the home's top folders.
DiagResult check_home_layout();
/// "folder:<path>": each folder above the home that an account other than this user and
/// root may change; "link:<path>": each link on the home's path that such an account may
/// replace (reported, never repaired).
std::vector<DiagResult> check_home_ancestors();
/// "env vars": `YAV` and `LIVE`, which the SessionStart hook exports into a session.
DiagResult check_env_vars();
/// Perches that still announce themselves (`ready`) while neither their process nor its
/// parent runs; `fix` removes their `ready` file.
std::vector<DiagResult> check_stale_perches(bool fix);
/// Directories under `yavery` without a perch record, past the grace and not protected by a
/// running wrapper. `fix` soft-cleans a nested one and removes a top-level one, unless its
/// spool holds messages not yet delivered.
std::vector<DiagResult> check_orphan_dirs(bool fix);
/// Self and Psyche perches with a record that are not listening (reported, never repaired).
std::vector<DiagResult> check_offline_perches();

}  // namespace yav::doctor
