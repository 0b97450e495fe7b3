// The direct commune: a Self hands a context update straight to its own Psyche.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::transport {

/// Where a commune went.
struct CommuneResult {
  std::string target;      ///< the Psyche id, "<self_id>-psyche"
  bool delivered = false;  ///< true: the Psyche's listener was up and delivery ran;
                           ///< false: it was stored in the Psyche perch's spool
};

/// Sends `body` (trimmed) to the Psyche of `self_id` as a commune envelope, stamped with
/// `format_timestamp()` and `stamp_attributes()` (the repository stamp's attribute text,
/// asked for only once the body is known not to be empty). Then writes the Self's commune
/// cursor and bumps the Self in `.claude/LIVE_AGENT_IDS.json` of the working directory.
/// Errors: "empty commune body", "NO_PERCH:{target} has no perch (start a live session
/// first)", an invalid id, or a commune that could be neither delivered nor stored; no trace
/// is left after an error.
tl::expected<CommuneResult, std::string> commune_result(
    std::string_view self_id, std::string_view body,
    const std::function<std::string()>& stamp_attributes);

/// True when the perch of `id` is ready and its process, or failing that its parent
/// process, is alive; a perch without a numeric pid (a listener shutting down) counts.
bool perch_process_alive(std::string_view id);

/// True when the perch directory of `id` holds an `info.json` entry.
bool perch_info_exists(std::string_view id);

}  // namespace yav::transport
