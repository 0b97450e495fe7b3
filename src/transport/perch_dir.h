// The perch directory of an agent id, after the id has passed the agent-id rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "base/perch_id.h"

namespace yav::transport {

/// Checks `id` (and `parent`, when given) with the agent-id rule, then resolves the perch
/// directory: Psyche and worker ids nested under `parent` or the parent their suffix
/// names, other ids flat. Nothing under the home directory is created but `yavery`.
tl::expected<std::filesystem::path, base::InvalidId> perch_dir_for(
    std::string_view id, std::optional<std::string_view> parent = std::nullopt);

}  // namespace yav::transport
