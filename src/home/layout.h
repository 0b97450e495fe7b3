// The home directory and every fixed path under it.
//
// Nothing is cached: each call reads the environment again. Only the directory getters
// create anything (their own directory, with missing ancestors); they stop the program
// when it cannot be created. Composers that put an id or a name into a path refuse one
// that is not a safe path name (see base::check_path_name), so no id can lead outside
// the home directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/perch_id.h"

namespace yav::home {

/// A path composed from an id or name, or the refused name.
using PathResult = tl::expected<std::filesystem::path, yav::base::UnsafeName>;

/// QVL_HOME verbatim when set and not empty (stops when it is not UTF-8); else LOCALAPPDATA/qvl;
/// else USERPROFILE/AppData/Local/qvl; else $HOME/.local/share/qvl. Created when missing,
/// and on its first use laid out with its top folders (`yavery`, `psyches/tracked`,
/// `pulses`, `status`, `logs_latest`).
std::filesystem::path qvl_home();
/// The home directory an environment names by the rules of `qvl_home`, neither created nor
/// checked; none when no variable names one. `lookup` gives a variable's value.
std::optional<std::filesystem::path> home_named_by(
    const std::function<std::optional<std::string>(const std::string&)>& lookup);
/// A folder above the home that an account other than this user and root may change.
struct OpenAncestor {
  std::filesystem::path folder;
  std::string why;  ///< as `platform::others_may_change` says it ("owned by …", "writable by …")
};
/// What such an account could do, as the warnings that name the folder say it.
inline constexpr std::string_view kHomeSwapRisk =
    "another account could swap the home for a folder of its own while yav runs";
/// The folders above the home, up to the root, of its path as named and of its real path,
/// that an account other than this user and root may change: the home's owner is checked
/// once, when a process first uses it, so a home swapped later goes unseen. None where the
/// system gives no such answer (Windows), or a folder cannot be examined.
std::vector<OpenAncestor> home_ancestors_open_to_others();
/// A link on the home's path that an account other than this user and root may replace.
struct OpenLink {
  std::filesystem::path link;
  std::string why;  ///< as `platform::links_others_may_replace` says it ("a link owned by …")
};
/// What such an account could do, as the warnings that name the link say it.
inline constexpr std::string_view kHomeLinkRisk =
    "another account could point the home at another folder while yav runs";
/// The links on the home's path as named (QVL_HOME, or the default's variable), each looked
/// at itself and then followed as the system follows it, that an account other than this
/// user and root may replace: a running listener keeps the home it found at its start, while
/// each later command follows the links again, so one pointed elsewhere sends those commands
/// to another home. None where the system gives no such answer (Windows).
std::vector<OpenLink> home_links_open_to_others();
/// `<home>/bin`, created when missing.
std::filesystem::path bin_dir();
/// `<home>/yavery`, the registry directory of perches, created when missing.
std::filesystem::path yavery_dir();
/// `<home>/psyches/tracked`, the history store's root, created when missing.
std::filesystem::path psyche_dir();
/// The same as `psyche_dir`.
std::filesystem::path tracked_root();
/// `<home>/status`, created when missing.
std::filesystem::path status_dir();
/// `<home>/pulses`, created when missing.
std::filesystem::path pulse_dir();
/// `<home>/logs_latest`, where each running Psyche wrapper keeps its log; created when missing.
std::filesystem::path logs_latest_dir();
/// `<home>/logs`, where a live start moves the log of the wrapper before it; created when
/// missing.
std::filesystem::path logs_archive_dir();

/// `<status>/.psyche-wrapper-<self_id>.pid`, the pid file of a Self's Psyche wrapper.
PathResult psyche_wrapper_pid_file(std::string_view self_id);
/// `<logs_latest>/psyche-wrapper-<self_id>.log`, the log of a Self's Psyche wrapper.
PathResult psyche_wrapper_log_file(std::string_view self_id);

/// `<yavery>/<id>`, the flat perch directory.
PathResult perch_dir(std::string_view id);
/// `<yavery>/<parent>/nested/<child>`.
PathResult nested_perch_dir(std::string_view parent, std::string_view child);

/// `<perch>/info.json`.
std::filesystem::path info_file_at(const std::filesystem::path& perch);
/// `<perch>/ready`.
std::filesystem::path ready_file_at(const std::filesystem::path& perch);
/// `<perch>/inbox`.
std::filesystem::path inbox_dir_at(const std::filesystem::path& perch);
/// `info_file_at` of the flat perch of `id`.
PathResult info_file(std::string_view id);
/// `ready_file_at` of the flat perch of `id`.
PathResult ready_file(std::string_view id);
/// `inbox_dir_at` of the flat perch of `id`.
PathResult inbox_dir(std::string_view id);

/// `<yavery>/<self_id>/.last-commune-epoch` (always the flat perch).
PathResult last_commune_epoch_path(std::string_view self_id);

/// `<tracked>/seed`.
std::filesystem::path seed_path();
/// `<tracked>/agents/<id>`; refused, like a perch directory, when it or `agents` is a
/// symbolic link.
PathResult agent_worktree_path(std::string_view id);
/// `<tracked>/projects/<name>`; refused when it or `projects` is a symbolic link.
PathResult project_worktree_path(std::string_view name);
/// `<tracked>/agents/<id>/info.json`.
PathResult tracked_agent_info_path(std::string_view id);
/// "a-" + id.
std::string agent_branch(std::string_view id);
/// "p-" + name.
std::string project_branch(std::string_view name);
/// `<tracked>/echo-input-<epoch>.jsonl`.
std::filesystem::path echo_input_path(std::int64_t epoch);

/// "<nanoseconds since the Unix epoch>-<pid>". A clock before the epoch stops the program.
std::string generate_session_id();

/// The path's text (invalid UTF-8 replaced) with '\' turned into '/' and a leading "//?/"
/// removed.
std::string to_forward_slash(const std::filesystem::path& path);

/// CLAUDE_CONFIG_DIR/projects when set and not empty; else USERPROFILE/.claude/projects;
/// else $HOME/.claude/projects. Never created.
std::filesystem::path claude_projects_root();

/// The folder name Claude Code gives a project directory: every character other than an
/// ASCII letter, digit or '-' becomes one '-'.
std::string encode_project_path(const std::filesystem::path& path);

}  // namespace yav::home
