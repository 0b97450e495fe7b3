#include "transport/registry_mend.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/print.h"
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

// Sets the damaged registry aside and opens a new one, unless the file is found whole when
// read through (then it is kept). The caller holds the registry's lock.
tl::expected<Database, DbError> mend(const fs::path& yavery, std::string_view id) {
  auto again = open_checked(yavery);
  if (again || !is_damaged_database(again.error().code)) return again;
  const fs::path file = yavery / ".registry";
  const std::string aside =
      fmt::format(".registry.damaged-{}-{}", platform::unix_now(), platform::current_pid());
  // The journal files first: beside a new file of the old name they would be read into it.
  // On Windows a sender reading the file holds it open for a moment; the move waits that out.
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
  base::print(stderr,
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

}  // namespace yav::transport
