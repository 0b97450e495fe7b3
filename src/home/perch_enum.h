// Which perches exist, and which are alive. Read only: nothing here writes to a perch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/perch_record.h"

namespace yav::home {

/// One enumerated perch.
struct PerchEntry {
  std::string id;             ///< the perch directory's own name
  yav::base::InfoJson info;   ///< its parsed `info.json`
  std::filesystem::path dir;  ///< `<yavery>/<id>`, or `<yavery>/<parent>/nested/<id>`
};

/// Every perch directory under `<yavery>` (and one nested level) whose `info.json` reads,
/// in listing order, each top-level entry followed by its nested children. A nested perch
/// hides a flat one of the same id. Never fails.
std::vector<PerchEntry> enumerate_perches();

/// `enumerate_perches` less the perches a reader has no use for, at the cost of those it
/// wants: a record is read only when `want_dir` keeps its directory, and parsed only when
/// `want_text` keeps its text. A nested perch still hides the flat perch of its id, kept or
/// not.
std::vector<PerchEntry> enumerate_perches_if(
    const std::function<bool(const std::filesystem::path&)>& want_dir,
    const std::function<bool(std::string_view)>& want_text);

/// The id of the perch a session owns, as its commands find their own: among the Self
/// perches that are set up (ready, no Psyche, Spine, Touch or worker perch), the one whose
/// record holds `session` (the command's YAV_SESSION_ID, when set), else the one whose
/// record names `parent` (the Claude Code process above the command), when that is a Claude
/// Code process. None when no perch is the session's.
std::optional<std::string> session_perch(const std::optional<std::string>& session,
                                         std::optional<std::uint32_t> parent);

/// The Self perch (of the kinds `session_perch` counts) that stopped while it was the
/// session's: it has no `ready` marker, but its record still holds `session`, as `stop`, a
/// sign-off and the session's end leave it. Of several, the one whose record was written
/// last. None for an empty session id. `session_perch` never answers with it: such a perch
/// gets no messages handed out, but the session may start its listener again or sign it off.
std::optional<PerchEntry> stopped_session_perch(std::string_view session);

/// `is_perch_online_at` of the flat perch `<yavery>/<id>` only.
bool is_perch_online(std::string_view id);

/// True when `dir/ready` exists, `dir/info.json` reads, and its pid is a text (a listener
/// shutting down) or a live process.
bool is_perch_online_at(const std::filesystem::path& dir);

/// True when `status/.psyche-wrapper-<self_id>.pid` holds the pid (decimal, white space
/// around allowed, one leading '+') of a live process.
bool is_wrapper_alive(std::string_view self_id);

/// `<self_id>-w<digits>` by the last "-w", with something before it (case-sensitive).
bool is_worker_perch(std::string_view id);

/// True when `dir`'s parent is named "nested" and its own name ends with "-psyche".
bool is_psyche_perch_path(const std::filesystem::path& dir);

/// True when `dir`'s parent is named "nested" and its own name is a worker id.
bool is_worker_perch_path(const std::filesystem::path& dir);

}  // namespace yav::home
