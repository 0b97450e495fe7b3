#include "transport/registry_mend.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/file_write.h"
#include "platform/path_lock.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "transport/registry.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kMendLockWait{10000};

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

// Sets the damaged registry aside and opens a new one, unless another listener did so since
// `found` was seen (or `found` was no damage): under the mend lock the file is checked again
// first.
tl::expected<Database, DbError> mend(const fs::path& yavery, std::string_view id,
                                     const DbError& found) {
  auto lock = platform::lock_path(yavery / ".registry.mend-lock", platform::LockTarget::File,
                                  kMendLockWait);
  if (!lock) {
    return tl::unexpected(DbError{
        found.code, fmt::format("{}; cannot take the lock to set it aside: {}", found.message,
                                std::generic_category().message(lock.error()))});
  }
  auto again = open_checked(yavery);
  if (again || !is_damaged_database(again.error().code)) return again;
  const fs::path file = yavery / ".registry";
  const std::string aside =
      fmt::format(".registry.damaged-{}-{}", platform::unix_now(), platform::current_pid());
  // The journal files first: beside a new file of the old name they would be read into it.
  // On Windows a listener that opened the file a moment ago, and is about to find it damaged
  // too, holds it until it closes it; the move waits that out.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const fs::path from = platform::path_from_utf8(platform::utf8_of(file) + suffix);
    std::error_code ec;
    if (suffix[0] != '\0' && !fs::exists(fs::symlink_status(from, ec))) continue;
    auto moved = platform::replace_file(from, yavery / platform::path_from_utf8(aside + suffix));
    if (!moved) {
      return tl::unexpected(
          DbError{again.error().code,
                  fmt::format("{}; cannot set {} aside: {}", again.error().message,
                              platform::utf8_of(from), moved.error().message())});
    }
  }
  fmt::print(stderr,
             "yav poll {}: the registry {} was damaged ({}): set it aside as {} (with its -wal "
             "and -shm) and started a new one\n",
             id, platform::utf8_of(file), again.error().text(), aside);
  std::fflush(stderr);
  return open_registry(yavery);
}

}  // namespace

bool is_damaged_database(int code) {
  return (code & 0xFF) == SQLITE_NOTADB || (code & 0xFF) == SQLITE_CORRUPT;
}

tl::expected<Database, DbError> register_listener(const fs::path& yavery, std::string_view id,
                                                  std::string_view address) {
  // A file that cannot be opened for writing at the very moment another listener sets it
  // aside (Windows opens it read-only, or not at all, while it is being moved) is tried again
  // under the lock that every move is made under.
  const auto worth_again = [](int code) {
    return is_damaged_database(code) || (code & 0xFF) == SQLITE_READONLY ||
           (code & 0xFF) == SQLITE_CANTOPEN;
  };
  DbError damage;
  {
    auto db = open_registry(yavery);
    if (db) {
      auto r = register_address_in(*db, id, address);
      if (r) return db;
      if (!worth_again(r.error().code)) return tl::unexpected(r.error());
      damage = r.error();
    } else if (!worth_again(db.error().code)) {
      return db;
    } else {
      damage = db.error();
    }
  }  // closed before the file is set aside: Windows renames no file that is open
  auto db = mend(yavery, id, damage);
  if (!db) return db;
  if (auto r = register_address_in(*db, id, address); !r) return tl::unexpected(r.error());
  return db;
}

}  // namespace yav::transport
