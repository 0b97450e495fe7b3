// A listener's way into the registry: a registry file that SQLite calls no database, or a
// malformed one, is set aside and a new one made, since the registry only caches where
// listeners wait and every listener re-registers. Busy, full, I/O and permission errors are
// never taken for damage: such a file is left alone and the error passed on.
#pragma once

#include <filesystem>
#include <string_view>
#include <tl/expected.hpp>

#include "transport/sqlite_db.h"

namespace yav::transport {

/// True when SQLite's result `code` says the file is not a database or is malformed.
bool is_damaged_database(int code);

/// Opens the registry of `yavery` and records `address` for listener `id` there, as
/// `open_registry` and `register_address_in` do. A damaged registry is set aside first, with
/// its `-wal` and `-shm`, as `.registry.damaged-<unix time>-<pid>` (and `-wal`, `-shm`), and a
/// new one made; one line on standard error says so. Every registration is made under one lock
/// of the yavery, under which the file is also set aside, so only the damaged file is ever set
/// aside, never the new one, and no listener writes to a file being moved.
tl::expected<Database, DbError> register_listener(const std::filesystem::path& yavery,
                                                  std::string_view id, std::string_view address);

}  // namespace yav::transport
