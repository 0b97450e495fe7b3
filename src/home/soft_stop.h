// Clean-up of perch directories: the soft stop of one perch and the sweep of a Self's dead
// worker perches. Neither reports failures: what cannot be removed is passed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace yav::home {

/// A directory without a perch record is left alone this long after its last change, so a
/// perch that is being created is never swept.
inline constexpr std::chrono::seconds kSweepGrace{30};

/// Makes a perch look stopped while keeping what identifies it and what it holds: removes
/// `ready`, `poison`, `.idle-ready`, `.has-messages` and every `inbox/*.msg` file; keeps
/// `info.json`, `spool.db`, `nested/` and everything else. Idempotent.
void soft_stop_perch(const std::filesystem::path& perch);

/// True when `dir/info.json` exists, when `dir`'s age cannot be told (or its change time
/// lies in the future), or when it last changed at least `kSweepGrace` ago.
bool safe_to_remove(const std::filesystem::path& dir);

/// Removes the offline worker perches of `self_id` that `safe_to_remove` clears: nested
/// `<yavery>/<self>/nested/<self>-w<N>` and flat `<yavery>/<self>-w<N>`. Returns how many
/// directories were removed.
std::size_t sweep_own_orphaned_workers(std::string_view self_id);

}  // namespace yav::home
