// The undelivered rows of a perch's spool, read straight from its database.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/utf8_path.h"

namespace yav::e2e {

// One waiting message as text: its sender and its body. A NULL column is read as an empty string.
struct SpoolRowText {
  std::string from;
  std::string body;
};

// The undelivered rows of a perch's spool.
inline std::vector<SpoolRowText> spool_rows(const std::filesystem::path& perch) {
  std::vector<SpoolRowText> rows;
  sqlite3* db = nullptr;
  // The spool is opened read-only. If it cannot be opened or the query cannot be prepared, the
  // result is an empty list, the same answer as a spool with nothing waiting.
  if (sqlite3_open_v2(platform::utf8_of(perch / "spool.db").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // Rows come back in id order, so a message stored earlier comes before one stored later.
    if (sqlite3_prepare_v2(db, "SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto text = [&](int col) {
          const unsigned char* t = sqlite3_column_text(st, col);
          return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        rows.push_back({text(0), text(1)});
      }
    }
    // Reached even when preparing failed; finalizing a null statement does nothing in SQLite.
    sqlite3_finalize(st);
  }
  // Closed on every path: a failed open can still leave a handle, and closing a null one does
  // nothing.
  sqlite3_close(db);
  return rows;
}

}  // namespace yav::e2e
