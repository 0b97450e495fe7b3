// The commune cursor `.last-commune-epoch` of a Self's flat perch.
#pragma once

#include <cstdint>
#include <string_view>

namespace yav::home {

/// Replaces the cursor of `self_id` with `epoch_seconds` in decimal (no line break).
/// Every failure is ignored; a Self without a perch directory gets no cursor.
void write_last_commune_epoch(std::string_view self_id, std::int64_t epoch_seconds);

}  // namespace yav::home
