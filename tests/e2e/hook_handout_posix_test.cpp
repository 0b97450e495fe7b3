// A message hook whose standard output is a full device (/dev/full, through sh).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kSessionHookInput = R"({"session_id":"s-1"})";

TEST(HookHandout, AHookWhoseOutputFailsLeavesTheMessagesWaiting) {
  Sandbox box;
  const fs::path perch = plant_perch(box);
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_EQ(run_yav(box, {"send", "alice", "bob"}, body).exit_code, 0);
  }
  // Standard output on a full device: the block cannot be written.
  Process::Options options = sandbox_options(box);
  options.input = kSessionHookInput;
  Process full({"/bin/sh", "-c", "exec \"$0\" hook-check >/dev/full", yav_binary()}, options);
  EXPECT_EQ(full.wait_exit(), 0) << full.err();
  EXPECT_EQ(waiting_rows(perch), 3);
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  // The next hook hands all three out.
  const std::string context = hook_context(run_yav(box, {"hook-check"}, kSessionHookInput).out);
  for (const char* body : {">one<", ">two<", ">three<"}) {
    EXPECT_NE(context.find(body), std::string::npos) << body << "\n" << context;
  }
  EXPECT_EQ(waiting_rows(perch), 0);
}

}  // namespace
}  // namespace yav::e2e
