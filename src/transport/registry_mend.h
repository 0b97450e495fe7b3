// A listener's way into the registry. The registry only caches where listeners wait, and every
// listener registers again, so a registry file a listener cannot use as its own is set aside
// and a new one made: one that is not a regular file (a folder, a link, which is moved and
// never followed), one SQLite calls no database or malformed, and one that holds anything but
// the table this program makes (another layout, a hand-made file, another program's).
// Busy, full, I/O and permission errors are never taken for that: such a file is left alone
// and the error passed on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "transport/sqlite_db.h"

namespace yav::transport {

/// True when SQLite's result `code` says the file is not a database or is malformed.
bool is_damaged_database(int code);

/// Why the registry of `yavery` cannot serve a listener as its own, and so is set aside by
/// the next one: a file of it (`.registry` or its `-journal`, `-wal`, `-shm`) that is not a
/// regular file, a file SQLite calls no database or malformed, or a schema that holds more,
/// or other, than the `agents` table this program makes. None when it can serve (a missing
/// or empty file can); an error when that cannot be told (busy, unreadable), which never
/// makes a listener set the file aside. Reads only the schema, never creates the file.
tl::expected<std::optional<std::string>, DbError> registry_not_own(
    const std::filesystem::path& yavery);

/// Opens the registry of `yavery` and records `address` for listener `id` there, as
/// `open_registry` and `register_address_in` do. A registry that cannot serve as its own
/// (`registry_not_own`, or damage found while registering) is set aside first, with its
/// `-journal`, `-wal` and `-shm`, as `.registry.damaged-<unix time>-<pid>` (and those
/// suffixes), and a new one made; one line on standard error says so. Every registration is
/// made under one lock of the yavery, under which the file is also set aside, so only the
/// unusable file is ever set aside, never the new one, and no listener writes to a file being
/// moved.
tl::expected<Database, DbError> register_listener(const std::filesystem::path& yavery,
                                                  std::string_view id, std::string_view address);

}  // namespace yav::transport
