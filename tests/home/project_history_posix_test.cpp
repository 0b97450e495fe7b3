// Rewriters of one perch record in processes made by fork(); Windows needs a helper program
// for the second process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "base/atomic_write.h"
#include "home/file_lock.h"
#include "home/project_history.h"
#include "support/perch_history.h"

namespace yav::home {
namespace {

using yav::base::Json;
using yav::testing::slurp;

class PerchHistoryAcrossProcesses : public yav::testing::PerchHistoryFixture {};
const std::string& kStoredRecord = yav::testing::kHistoryRecord;

// Two processes record different names while a third keeps rewriting the pid the way a
// listener does. Every name and the last pid must survive.
TEST_F(PerchHistoryAcrossProcesses, ConcurrentRewritersLoseNoUpdate) {
  make_record(kStoredRecord);
  constexpr int kNames = 40;
  auto spawn = [](auto body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    return pid;
  };
  std::vector<pid_t> children;
  for (const char* who : {"p", "q"}) {
    children.push_back(spawn([who] {
      for (int i = 0; i < kNames; ++i) {
        if (!append_project_history("alpha", {fmt::format("{}{}", who, i)}, "main")) ::_exit(1);
      }
    }));
  }
  children.push_back(spawn([this] {
    for (int i = 1; i <= kNames; ++i) {
      auto lock = lock_record(record());
      if (!lock) ::_exit(1);
      Json root = Json::parse(*slurp(record()));
      root["pid"] = i == kNames ? Json("BUSY") : Json(i);
      if (!yav::base::atomic_write_string(record(), root.dump())) ::_exit(1);
    }
  }));
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  Json root = Json::parse(*slurp(record()));
  EXPECT_EQ(root["pid"], "BUSY");
  std::set<std::string> names;
  for (const auto& e : root["project_history"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names.size(), 2u * kNames);
  EXPECT_EQ(root["future_key"], Json::parse(R"({"b":1,"a":2})"));
}

}  // namespace
}  // namespace yav::home
