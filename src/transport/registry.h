// The registry database `<yavery>/.registry`: where the listener of each perch id waits.
//
// Each call opens its own connection and closes it before returning; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "transport/sqlite_db.h"

namespace yav::transport {

/// The statement that creates the `agents` table.
extern const std::string_view kRegistryTableSql;

/// Opens `<yavery>/.registry` (created when missing) with WAL and the busy time-out, and
/// makes sure the table exists. The `yavery` directory itself must exist.
tl::expected<Database, DbError> open_registry(const std::filesystem::path& yavery);

/// Records `address` ("127.0.0.1:<port>") for `id` with this process's pid and the start
/// time, replacing any older row of the id.
tl::expected<void, DbError> register_address(std::string_view id, std::string_view address,
                                             const std::filesystem::path& yavery);

/// `register_address` through a connection opened by `open_registry`.
tl::expected<void, DbError> register_address_in(Database& db, std::string_view id,
                                                std::string_view address);

/// The address stored for `id`; none when there is no row or anything fails.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& yavery);

/// The pid stored for `id` when it reads as an unsigned 32-bit number; none otherwise.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& yavery);

/// What the registry holds for one id, read through one connection.
struct ListenerRow {
  std::optional<std::string> address;
  std::optional<std::uint32_t> pid;
};

/// The address and pid stored for `id` (each as `lookup_address` and `lookup_pid` read it);
/// none when the registry cannot be opened. One open serves both, as a sender needs both.
std::optional<ListenerRow> lookup_listener(std::string_view id,
                                           const std::filesystem::path& yavery);

/// Removes the row of `id` only while it still names `pid`, so a listener (or a sender that
/// found it dead) never removes the row of a newer listener of the same id. No such row is
/// success.
tl::expected<void, DbError> unregister(std::string_view id, std::uint32_t pid,
                                       const std::filesystem::path& yavery);

/// Gives the row of `id` back to the listener `to` (the address and pid of the row it had)
/// while the row still names `pid`, as a ring that borrowed the id does at its end. False
/// when it names another process by now, or is gone: that row is left as it is.
tl::expected<bool, DbError> hand_row_back(std::string_view id, std::uint32_t pid,
                                          const ListenerRow& to,
                                          const std::filesystem::path& yavery);

/// A registry row by the two values that name it for removal.
struct RowKey {
  std::string id;
  std::uint32_t pid = 0;
};

/// Removes each of `rows` only while its id still names its pid (as `unregister` does), so a
/// listener that registered since keeps its row; the ids removed, in order. The first
/// removal that fails ends it.
tl::expected<std::vector<std::string>, DbError> remove_rows(const std::filesystem::path& yavery,
                                                            const std::vector<RowKey>& rows);

}  // namespace yav::transport
