#include "transport/registry_mend.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
#include "base/print.h"
#include "platform/clock.h"
#include "platform/file_write.h"
#include "platform/fs_quiet.h"
#include "platform/path_lock.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "transport/registry.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kMendLockWait{10000};
constexpr int kMendBusyMs = 5000;

// The files of the registry, the database itself last: its journals beside a new file of the
// old name would be read into it.
constexpr const char* kRegistrySuffixes[] = {"-journal", "-wal", "-shm", ""};

// The registry's own table, as `PRAGMA table_info` describes it: name, declared type, whether
// NOT NULL, place in the primary key.
struct Column {
  std::string_view name;
  std::string_view type;
  std::int64_t not_null;
  std::int64_t key;
};
constexpr Column kOwnColumns[] = {{"id", "TEXT", 0, 1},
                                  {"address", "TEXT", 1, 0},
                                  {"pid", "INTEGER", 1, 0},
                                  {"started", "TEXT", 1, 0}};

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// What the schema of an open registry holds besides the table this program makes; none when
// nothing. Damage found on the way is a reason too, any other failure an error.
tl::expected<std::optional<std::string>, DbError> schema_not_own(Database& db) {
  auto fail = [](const DbError& e) -> tl::expected<std::optional<std::string>, DbError> {
    if (is_damaged_database(e.code)) return e.message;
    return tl::unexpected(e);
  };
  auto st = db.prepare("SELECT type, name FROM sqlite_master");
  if (!st) return fail(st.error());
  bool has_table = false;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string type = st->column_text(0).value_or("?");
    const std::string name = st->column_text(1).value_or("?");
    if (type == "table" && name == "agents") {
      has_table = true;
    } else if (!(type == "index" && name == "sqlite_autoindex_agents_1")) {
      return fmt::format("it holds the {} {}, which yav does not make", type, name);
    }
  }
  if (!has_table) return std::nullopt;
  auto info = db.prepare("PRAGMA table_info(agents)");
  if (!info) return fail(info.error());
  std::vector<std::string> names;
  bool own = true;
  for (std::size_t i = 0;; ++i) {
    auto row = info->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string name = info->column_text(1).value_or("?");
    names.push_back(name);
    own = own && i < std::size(kOwnColumns) && name == kOwnColumns[i].name &&
          same_text_ignoring_case(info->column_text(2).value_or(""), kOwnColumns[i].type) &&
          info->column_integer(3) == kOwnColumns[i].not_null &&
          info->column_integer(5) == kOwnColumns[i].key;
  }
  if (own && names.size() == std::size(kOwnColumns)) return std::nullopt;
  return fmt::format("its table agents has another layout (columns {})", fmt::join(names, ", "));
}

// Opens the registry and reads all of it, so that a page damaged anywhere shows now.
tl::expected<Database, DbError> open_checked(const fs::path& yavery) {
  auto db = open_registry(yavery);
  if (!db) return db;
  auto st = db->prepare("PRAGMA quick_check");
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  if (*row && st->column_text(0) != "ok") {
    return tl::unexpected(
        DbError{SQLITE_CORRUPT, fmt::format("quick_check: {}", st->column_text(0).value_or("?"))});
  }
  return db;
}

// Moves one entry of the registry aside as it is: a link is moved, never followed.
tl::expected<void, std::error_code> move_aside(const fs::path& from, const fs::path& to) {
  auto kind = platform::entry_kind(from);
  if (kind && (*kind == platform::EntryKind::Directory || *kind == platform::EntryKind::Link)) {
    // Replacing a file is no way to move a folder, or a junction, on every system; a plain
    // rename is, and it moves a link itself.
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return tl::unexpected(ec);
    return {};
  }
  return platform::replace_file(from, to);
}

// Sets the registry's files aside and opens a new one. `why` says what was wrong with it;
// the caller holds the registry's lock and has closed its own connection.
tl::expected<Database, DbError> set_aside(const fs::path& yavery, std::string_view id,
                                          const DbError& why) {
  const fs::path file = yavery / ".registry";
  const std::string aside =
      fmt::format(".registry.damaged-{}-{}", platform::unix_now(), platform::current_pid());
  // On Windows a sender reading the file holds it open for a moment; the move waits that out.
  for (const char* suffix : kRegistrySuffixes) {
    const fs::path from = platform::path_from_utf8(platform::utf8_of(file) + suffix);
    auto kind = platform::entry_kind(from);
    if (kind && *kind == platform::EntryKind::Missing) continue;
    auto moved = move_aside(from, yavery / platform::path_from_utf8(aside + suffix));
    if (!moved) {
      return tl::unexpected(
          DbError{why.code, fmt::format("{}; cannot set the registry aside: {}", why.message,
                                        base::IoError{from, moved.error()}.message())});
    }
  }
  base::print(stderr,
              "yav poll {}: the registry {} could not be used ({}): set it aside as {} (with its "
              "-journal, -wal and -shm) and started a new one\n",
              id, platform::utf8_of(file), why.message, aside);
  std::fflush(stderr);
  return open_registry(yavery);
}

// Sets the damaged registry aside and opens a new one, unless the file is found whole when
// read through (then it is kept). The caller holds the registry's lock.
tl::expected<Database, DbError> mend(const fs::path& yavery, std::string_view id) {
  auto again = open_checked(yavery);
  if (again || !is_damaged_database(again.error().code)) return again;
  return set_aside(yavery, id, DbError{again.error().code, again.error().text()});
}

}  // namespace

bool is_damaged_database(int code) {
  return (code & 0xFF) == SQLITE_NOTADB || (code & 0xFF) == SQLITE_CORRUPT;
}

tl::expected<std::optional<std::string>, DbError> registry_not_own(const fs::path& yavery) {
  const fs::path file = yavery / ".registry";
  auto unplain = first_unplain_file(file);
  if (!unplain) return tl::unexpected(unplain.error());
  if (*unplain) {
    const UnplainFile& f = **unplain;
    return fmt::format(
        "{} is {}", f.name,
        f.kind == platform::EntryKind::Link ? "a symbolic link" : "not a regular file");
  }
  if (!platform::entry_exists_quietly(file)) return std::nullopt;
  // Only the schema is read: no journal mode is switched and no table made in a file that
  // may be another program's.
  auto db = Database::open(file, /*create=*/false, kMendBusyMs);
  if (!db) {
    if (is_damaged_database(db.error().code)) return db.error().message;
    return tl::unexpected(db.error());
  }
  return schema_not_own(*db);
}

tl::expected<Database, DbError> register_listener(const fs::path& yavery, std::string_view id,
                                                  std::string_view address) {
  // Every registration is made under the lock a damaged file is set aside under: a listener
  // never opens or writes the file while another one moves it (Windows opens a file being
  // moved read-only, or not at all, and a write could reach the file set aside).
  auto lock = platform::lock_path(yavery / ".registry.mend-lock", platform::LockTarget::File,
                                  kMendLockWait);
  if (!lock) {
    return tl::unexpected(
        DbError{SQLITE_BUSY, fmt::format("cannot take the registry's lock: {}",
                                         std::generic_category().message(lock.error()))});
  }
  auto not_own = registry_not_own(yavery);
  if (!not_own) return tl::unexpected(not_own.error());
  if (*not_own) {
    auto db = set_aside(yavery, id, DbError{SQLITE_NOTADB, **not_own});
    if (!db) return db;
    if (auto r = register_address_in(*db, id, address); !r) return tl::unexpected(r.error());
    return db;
  }
  {
    auto db = open_registry(yavery);
    if (db) {
      auto r = register_address_in(*db, id, address);
      if (r) return db;
      if (!is_damaged_database(r.error().code)) return tl::unexpected(r.error());
    } else if (!is_damaged_database(db.error().code)) {
      return db;
    }
  }  // closed before the file is set aside: Windows renames no file that is open
  auto db = mend(yavery, id);
  if (!db) return db;
  if (auto r = register_address_in(*db, id, address); !r) return tl::unexpected(r.error());
  return db;
}

RowKept keep_row_registered(const fs::path& yavery, std::string_view id, std::string_view address,
                            IfUnreadable unreadable) {
  const auto row = lookup_listener(id, yavery);
  if (!row && unreadable == IfUnreadable::LookAgainLater) return {RowLook::NotRead, {}};
  if (row && row->pid) {
    if (*row->pid == platform::current_pid()) return {RowLook::Own, {}};
    if (platform::is_process_alive(*row->pid)) return {RowLook::HeldByOther, {}};
  }
  if (auto r = register_listener(yavery, id, address); !r) {
    return {RowLook::Failed, r.error()};
  }
  return {RowLook::RegisteredAgain, {}};
}

}  // namespace yav::transport
