// The file-drop arm: a Self hands context to its Psyche by writing `.claude/<self>-commune.md`
// (or `-signoff.md`) in its project; its listener announces the file with a `file_drop`
// event, which this arm recognises and hands to the wrapper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commune/route_guard.h"
#include "store/stamp.h"

namespace yav::wrapper {

/// What became of a message offered to the arm.
enum class FileDropOutcome {
  Miss,       ///< not a usable file_drop event: handled as an ordinary message
  Continue,   ///< consumed
  BreakLoop,  ///< a sign-off was consumed by the final turn: the loop ends
};

/// The state the arm acts on.
class FileDropDispatcher {
 public:
  virtual ~FileDropDispatcher() = default;
  virtual FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) = 0;
  virtual void log_line(std::string_view message) = 0;
};

/// Recognises a `file_drop` event in `msg`, logs it and dispatches it once; `Miss` (logging
/// only the length) for one that does not parse.
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view msg);

/// `<EVENT type="commune" timestamp="{ts}"{stamp attributes}>{escaped body}</EVENT>`.
std::string compose_commune_payload(std::string_view timestamp, const store::Stamp& stamp,
                                    std::string_view body);

/// Routes a commune drop's body into the history store, subject tag "commune-inbound".
commune::RouteOutcome route_inbound_commune_body(std::string_view self_id, std::string_view body,
                                                 std::string_view source);

/// The announced path when it is exactly the Self's own drop file of that kind:
/// `<cwd>/.claude/<self_id>-<kind>.md`, with `cwd` the Self's recorded working directory
/// (absolute, without `.` or `..` parts), and neither the `.claude` folder nor the file a
/// symbolic link. None for anything else, so no sender can make the wrapper read, route or
/// delete another file.
std::optional<std::string> trusted_drop_path(std::string_view self_id, std::string_view self_cwd,
                                             std::string_view kind, std::string_view path);

}  // namespace yav::wrapper
