// The store's bare seed repository: creation and recognition.
#pragma once

#include <filesystem>
#include <string_view>
#include <tl/expected.hpp>

#include "store/store_git.h"
#include "store/tracked_error.h"

namespace yav::store {

/// Whether `ensure_seed` runs the legacy-layout migration afterwards. The migration itself
/// ensures worktrees without it, so it never re-enters itself.
enum class Migration { Run, Skip };

/// The subject of the bootstrap commit.
inline constexpr const char* kBootstrapSubject = "init: tracked seed";

/// True when the seed is fully set up: HEAD names `refs/heads/main` and that branch exists.
/// A bootstrap cut off part-way is therefore not taken for a finished one.
bool seed_is_set_up(const std::filesystem::path& seed);

/// True when the seed has the branch `branch` (a loose or a packed ref).
bool branch_exists(const std::filesystem::path& seed, std::string_view branch);

/// Makes sure `<tracked>/seed` exists and is set up (creating or completing it), prunes
/// vanished worktrees, then (with Migration::Run) imports the legacy flat layout. Returns
/// the seed's path. `checks` keeps the configuration checks of its git calls.
tl::expected<std::filesystem::path, TrackedError> ensure_seed(Migration migration = Migration::Run,
                                                              GitConfigChecks* checks = nullptr);

}  // namespace yav::store
