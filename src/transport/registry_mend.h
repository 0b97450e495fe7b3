// A listener's way into the registry. The registry only caches where listeners wait, and every
// listener registers again, so a registry file a listener cannot use as its own is set aside
// and a new one made: one that is not a regular file (a folder, a link, which is moved and
// never followed), one SQLite calls no database or malformed, and one that holds anything but
// the table this program makes (another layout, a hand-made file, another program's).
// Busy, full, I/O and permission errors are never taken for that: such a file is left alone
// and the error passed on.
#pragma once

#include <cstdint>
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

/// What one look at the row of a process that listens as an id found, and did.
enum class RowLook {
  Own,              ///< the row names this process
  HeldByOther,      ///< it names another process that runs, which keeps it
  RegisteredAgain,  ///< none, or one naming a process that is gone: written again for this one
  NotRead,          ///< the registry could not be read, and nothing was written
  Failed,           ///< registering again failed
};

struct RowKept {
  RowLook look = RowLook::NotRead;
  std::optional<DbError> error;  ///< with Failed: why
};

/// What a look does when the registry cannot be read.
enum class IfUnreadable {
  LookAgainLater,  ///< write nothing; the next look reads again
  RegisterAgain,   ///< register as for a missing row (`register_listener` sets a damaged file
                   ///< aside)
};

/// The one rule by which a process that listens as `id` at `address` (a listener, or a ring
/// waiting as that id) keeps its registry row while it waits: a row removed meanwhile (by a
/// repair, or by a sender that could not tell its process) or left to a process that has
/// ended is written again for this process, through `register_listener`; a row naming another
/// process that runs is left to it (a listener leaves a ring that borrowed the id its row, as
/// the ring leaves the listener's).
RowKept keep_row_registered(const std::filesystem::path& yavery, std::string_view id,
                            std::string_view address, IfUnreadable unreadable);

}  // namespace yav::transport
