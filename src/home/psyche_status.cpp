/*
 * Stores each Psyche's status record as pretty JSON in the status folder, one file per id. Writes
 * pass the id check in psyche_status_path and then replace the file atomically. Reads give none on
 * any failure, from an unsafe id through an unreadable file to a record that does not parse, so
 * callers cannot tell these cases apart.
 */
#include "home/psyche_status.h"

#include <system_error>

#include "base/json.h"
#include "home/atomic_file.h"
#include "home/text_file.h"
#include "platform/utf8_path.h"

namespace yav::home {

std::string format_psyche_status(const PsycheStatus& status) {
  yav::base::Json j = yav::base::Json::object();
  j["generation"] = status.generation;
  j["session_name"] = status.session_name;
  j["last_started"] = status.last_started;
  return yav::base::dump_pretty(j);
}

std::optional<PsycheStatus> parse_psyche_status(std::string_view text) {
  auto doc = yav::base::JsonDocument::parse(text);
  if (!doc) return std::nullopt;
  yav::base::ObjectReader reader(doc->root(), &*doc, "psyche status");
  PsycheStatus status;
  // The reader collects failures instead of stopping, so the other members are still read and
  // finish decides once for the whole record.
  if (const auto* generation = reader.required("generation")) {
    if (auto n = yav::base::json_as_u32(*generation)) {
      status.generation = *n;
    } else {
      reader.fail("generation", "expected an integer from 0 to 4294967295");
    }
  }
  status.session_name = reader.required_string("session_name");
  status.last_started = reader.required_string("last_started");
  if (!reader.finish()) return std::nullopt;
  return status;
}

PathResult psyche_status_path(std::string_view id) {
  if (auto safe = yav::base::check_path_name(id); !safe) return tl::make_unexpected(safe.error());
  return status_dir() / platform::path_from_utf8(std::string(id) + ".json");
}

std::optional<PsycheStatus> read_psyche_status(std::string_view id) {
  auto path = psyche_status_path(id);
  if (!path) return std::nullopt;
  auto text = read_utf8_file(*path);
  if (!text) return std::nullopt;
  return parse_psyche_status(*text);
}

tl::expected<void, yav::base::IoError> write_psyche_status(std::string_view id,
                                                           const PsycheStatus& status) {
  auto path = psyche_status_path(id);
  // A refused id becomes invalid_argument with the id itself as the path, so the caller's message
  // names the offending id.
  if (!path) {
    return tl::make_unexpected(yav::base::IoError{
        platform::path_from_utf8(id), std::make_error_code(std::errc::invalid_argument)});
  }
  return atomic_write_string(*path, format_psyche_status(status));
}

}  // namespace yav::home
