// The psyche status records `status/<id>.json`: the Psyche session generation now current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/atomic_write.h"
#include "home/layout.h"

namespace yav::home {

/// One status record. Member order is the order of the JSON members; all are required.
struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;
  std::string last_started;
  bool operator==(const PsycheStatus&) const = default;
};

/// The five-line, two-space indented text of a record, without a final line break.
std::string format_psyche_status(const PsycheStatus& status);
/// Reads a record's text: one object with all three members, each at most once, of the
/// right kind; other members ignored. None otherwise.
std::optional<PsycheStatus> parse_psyche_status(std::string_view text);

/// `<home>/status/<id>.json` (the status folder is created when missing); refuses an id
/// that is not a safe file name.
PathResult psyche_status_path(std::string_view id);

/// The record of `id`; none when the file is missing, unreadable or not a readable record.
/// Prints nothing.
std::optional<PsycheStatus> read_psyche_status(std::string_view id);

/// Replaces the record of `id` atomically. An unsafe id is std::errc::invalid_argument.
tl::expected<void, yav::base::IoError> write_psyche_status(std::string_view id,
                                                           const PsycheStatus& status);

}  // namespace yav::home
