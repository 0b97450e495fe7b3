// Perches, records and spools that the end-to-end tests plant or read straight from disk.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/harness.h"
#include "platform/utf8_path.h"

namespace yav::e2e {

/// The pid a perch's or a wrapper's `info.json` names, or 0 while it names none (or is
/// missing or half written).
inline int pid_in(const std::filesystem::path& info) {
  auto json = nlohmann::json::parse(read_file(info), nullptr, false);
  return json.is_object() && json["pid"].is_number_integer() ? json["pid"].get<int>() : 0;
}

/// Every hook entry point Claude Code starts.
inline const char* const kHooks[] = {
    "plugin-session-start", "session-resume",     "hook-check", "hook-prompt", "hook-idle",
    "hook-subagent-start",  "hook-subagent-stop", "hook-stop"};

/// The ready perch "alice" of session "s-1", its listener busy: the hooks hand out what waits
/// in its spool. Returns its folder.
inline std::filesystem::path plant_perch(const Sandbox& box) {
  const std::filesystem::path perch = box.yavery() / "alice";
  std::filesystem::create_directories(perch);
  std::ofstream(perch / "info.json") << R"({"yav_id":"alice","started":"s","mode":"m",)"
                                        R"("pid":"BUSY","session_id":"s-1","state":"listener"})";
  std::ofstream(perch / "ready").flush();
  return perch;
}

/// A listener's perch record naming `pid` (text: a number, or anything planted).
inline std::string listener_record(const std::string& id, const std::string& pid) {
  return fmt::format(
      R"({{"yav_id":"{}","started":"s","mode":"listen","pid":{},"session_id":"","state":"listener"}})",
      id, pid);
}

/// Adds `count` waiting rows from "bob" to the spool of the perch, the body of row `i` being
/// `body(i)`: the first by one `yav send` (which makes the spool and sets the marker), the
/// rest in one transaction, as many sends would leave them but without a disk flush each.
inline void fill_spool(const Sandbox& box, const std::filesystem::path& perch, int count,
                       const std::function<std::string(int)>& body) {
  ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, body(0)).exit_code, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::utf8_of(perch / "spool.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO messages (from_id, body, created_at) VALUES "
                               "('bob', ?1, strftime('%s','now'))",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (int i = 1; i < count; ++i) {
    const std::string text = body(i);
    sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

/// Rows of the perch's spool still waiting; -1 when it cannot be read.
inline int waiting_rows(const std::filesystem::path& perch) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(platform::utf8_of(perch / "spool.db").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

/// The context a hook's output hands the agent; empty when it hands nothing.
inline std::string hook_context(const std::string& out) {
  if (out.empty()) return "";
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) return "";
  return j["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

/// The address the registry of `yavery` holds for `id`, read as any process of its owner can.
inline std::string registered_address(const std::filesystem::path& yavery, const std::string& id) {
  sqlite3* db = nullptr;
  std::string address;
  if (sqlite3_open_v2(platform::utf8_of(yavery / ".registry").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      address = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return address;
}

}  // namespace yav::e2e
