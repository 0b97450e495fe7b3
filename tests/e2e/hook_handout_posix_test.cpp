// A message hook whose standard output is a full device (/dev/full, through sh).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kHookInput = R"({"session_id":"s-1"})";

// Rows of the spool still waiting; -1 when it cannot be read.
int waiting_rows(const fs::path& perch) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2((perch / "spool.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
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

std::string hook_context(const std::string& out) {
  if (out.empty()) return "";
  const Json j = Json::parse(out, nullptr, false);
  if (!j.is_object()) return "";
  return j["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

TEST(HookHandout, AHookWhoseOutputFailsLeavesTheMessagesWaiting) {
  Sandbox box;
  const fs::path perch = box.yavery() / "alice";
  fs::create_directories(perch);
  std::ofstream(perch / "info.json") << R"({"yav_id":"alice","started":"s","mode":"m",)"
                                        R"("pid":"BUSY","session_id":"s-1","state":"listener"})";
  std::ofstream(perch / "ready").flush();
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, body).exit_code, 0);
  }
  // Standard output on a full device: the block cannot be written.
  Process::Options options = sandbox_options(box);
  options.input = kHookInput;
  Process full({"/bin/sh", "-c", "exec \"$0\" hook-check >/dev/full", yav_binary()}, options);
  EXPECT_EQ(full.wait_exit(), 0) << full.err();
  EXPECT_EQ(waiting_rows(perch), 3);
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  // The next hook hands all three out.
  const std::string context = hook_context(run_yav(box, {"hook-check"}, kHookInput).out);
  for (const char* body : {">one<", ">two<", ">three<"}) {
    EXPECT_NE(context.find(body), std::string::npos) << body << "\n" << context;
  }
  EXPECT_EQ(waiting_rows(perch), 0);
}

}  // namespace
}  // namespace yav::e2e
