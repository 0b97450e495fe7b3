// The project history of perch records: the projects a perch's agent has been seen in.
// Records are edited as generic JSON so that keys this program does not know survive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace yav::home {

/// Refreshes the first entry object named `name` in the history array (`last_seen` = now,
/// and `branch` when given; `first_seen` untouched) or appends a new one ("name", "branch"
/// when given, "first_seen", "last_seen"). Legacy bare strings are not matched. False only
/// when `history` is not an array.
bool append_history_entry(yav::base::Json& history, std::string_view name,
                          std::optional<std::string_view> branch, std::string_view now);

/// Turns each legacy bare-string entry into an entry object with an empty branch and
/// `fallback_ts` as both times, in place; a string whose name is already present (as an
/// object anywhere, or an earlier string) is dropped. Idempotent.
void normalize_legacy_strings_to_objects(yav::base::Json& history, std::string_view fallback_ts);

/// Records `names` (in order) with `branch` in the `project_history` of the flat perch
/// record of `perch_id`, keeping every other key and its place. The read, change and atomic
/// replacement hold the record lock. True exactly when `info.json` was rewritten: false for
/// no names, a missing or unreadable record, one that is not a JSON object, an unchanged
/// history, or a failed write.
bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            std::optional<std::string_view> branch);

/// Records the current directory's repository names (those `list --here` matches) in the
/// history of the flat perch `perch_id`, with the branch HEAD names there (empty when none).
/// What `append_project_history` returns; false without a name.
bool record_current_project(std::string_view perch_id);

/// True when the perch record's history names `repo` (as a bare string or an entry object).
bool perch_has_repo_history(std::string_view perch_id, std::string_view repo);

/// True when `perch_has_repo_history` holds for any of `names`.
bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names);

}  // namespace yav::home
