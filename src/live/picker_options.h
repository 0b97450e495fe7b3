// The pieces of the live-agent picker: option objects, body lines, the starter pool and the
// starter-id prefix of a repository.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace yav::live {

/// One agent of the picker's lists: its id and its last activity in Unix seconds (0 when
/// the recorded time does not read).
struct PickCandidate {
  std::string id;
  std::int64_t last_active = 0;
};

/// One starter agent offered to a repository without history.
struct Starter {
  std::string_view suffix;
  std::string_view description;
};

/// The ten starters, in the order they are offered.
extern const std::array<Starter, 10> kStarterPool;

/// `{"label": id, "description": age}` of the first three candidates.
base::Json pick_options(const std::vector<PickCandidate>& offline, std::int64_t now);
/// "- {id} — {age}" for every candidate.
std::vector<std::string> pick_body_lines(const std::vector<PickCandidate>& offline,
                                         std::int64_t now);
/// `{"label": "Fork {id}", "description": "live ({age}, this repo|other repo)"}` of the
/// first three candidates.
base::Json all_live_options(const std::vector<PickCandidate>& live, std::int64_t now,
                            const std::filesystem::path& repo);
/// `{"label": starter id, "description": …}` of the first three starters.
base::Json starter_options(const std::optional<std::string>& prefix);
/// "- {starter id} — {description}" for all ten starters.
std::vector<std::string> starter_body_lines(const std::optional<std::string>& prefix);
/// "{prefix}-{suffix}", or the bare suffix without a prefix.
std::string starter_id(const std::optional<std::string>& prefix, std::string_view suffix);

/// The ASCII letters, digits, `-` and `_` of `text`, in order.
std::string sanitize_basename_chars(std::string_view text);
/// The starter prefix of a directory's last component: its kept characters, at most 52;
/// none when nothing is kept.
std::optional<std::string> repo_prefix(std::string_view basename);

/// Whether the live agent's perch works in `repo`: false only when its flat record names a
/// `cwd` that is, once canonical, another directory.
bool perch_cwd_in_repo(std::string_view id, const std::filesystem::path& repo);

/// `path` with links and relative parts resolved; unchanged when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

}  // namespace yav::live
