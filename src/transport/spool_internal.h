// What the message spool (`spool.cpp`) and the settlement of its unconfirmed frames
// (`frame_settlement.cpp`) share; for those two files only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <tl/expected.hpp>

#include "transport/spool.h"
#include "transport/sqlite_db.h"

namespace yav::transport::spool_internal {

SpoolError sqlite_error(const DbError& e);
tl::unexpected<SpoolError> sqlite_failure(const DbError& e);

/// The wall clock in Unix seconds; a clock before 1970 stops the program.
std::int64_t now_seconds();

/// A row whose body is not UTF-8 could never be drained; it is refused where the caller hears.
tl::expected<void, SpoolError> check_row_text(std::string_view from_id, std::string_view body);

/// Lets the held rows of listeners that are gone wait, so that a listener killed before it
/// settled a frame loses nothing, and those held for a day by a listener that may never settle
/// them. Cheap while nothing is held: one look at an empty table. The settlement's; every open
/// of the spool calls it.
void release_gone_holders(Database& db, const std::filesystem::path& perch);

}  // namespace yav::transport::spool_internal
