// Commands that wait for a file another process holds: a spool or the registry in a long write,
// a perch record's lock. The wait is told once on standard error and the command goes on once
// the holder lets go.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "platform/path_lock.h"
#include "platform/utf8_path.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;

/// What the test holds, as another process would; let go when destroyed.
class Holder {
 public:
  virtual ~Holder() = default;
};

/// A database in a write transaction.
class HeldDatabase : public Holder {
 public:
  explicit HeldDatabase(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(platform::utf8_of(file).c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 60000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~HeldDatabase() override {
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

/// A lock file taken as the program takes it.
class HeldLock : public Holder {
 public:
  explicit HeldLock(const fs::path& file)
      : lock_(platform::lock_path(file, platform::LockTarget::File, std::nullopt)) {
    EXPECT_TRUE(lock_.has_value()) << lock_.error();
  }

 private:
  tl::expected<platform::PathLock, int> lock_;
};

/// The lines of `text` that tell a wait.
int told_waits(const std::string& text) {
  int n = 0;
  for (const auto& line : complete_lines(text)) {
    if (line.rfind("yav: waiting for ", 0) == 0) ++n;
  }
  return n;
}

struct HeldCase {
  const char* name;
  std::function<std::unique_ptr<Holder>(const Sandbox&)> hold;
  /// The command of the first and of the second waiter (0, 1).
  std::function<std::vector<std::string>(int)> args;
  /// How the told file's path ends.
  std::string file_end;
  /// A line that says the command went on, and on which stream.
  std::string went_on;
  bool went_on_in_err;
  /// The command runs until stopped (a listener).
  bool stays = false;
  /// The second waiter waits for the same file. A second listener waits instead for the
  /// registry's mend lock, which the first holds while it waits, and may give up first.
  bool second_waits_alike = true;
};

// Each waiter says once what it waits for, however long the wait: the first is still held
// when the second, started after the first told its wait, tells its own. Once let go, the
// waiters go on, and none said it twice.
TEST(HeldFiles, AWaitIsToldOnceAndTheCommandGoesOnWhenLetGo) {
  const HeldCase cases[] = {
      {"spool",
       [](const Sandbox& box) {
         return std::make_unique<HeldDatabase>(box.yavery() / "bob" / "spool.db");
       },
       [](int) {
         return std::vector<std::string>{"send", "bob"};
       },
       "spool.db", "SPOOLED:bob", false},
      {"registry",
       [](const Sandbox& box) {
         return std::make_unique<HeldDatabase>(box.yavery() / ".registry");
       },
       [](int i) {
         return std::vector<std::string>{"poll", i == 0 ? "carol" : "dave"};
       },
       ".registry", "READY:", true, true, false},
      {"record lock",
       [](const Sandbox& box) {
         fs::create_directories(box.yavery() / "erin");
         return std::make_unique<HeldLock>(box.yavery() / "erin" / "info.json.lock");
       },
       [](int) {
         return std::vector<std::string>{"setup", "erin"};
       },
       "info.json.lock", "REGISTERED:erin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // The spool and the registry exist before they are held.
    ASSERT_EQ(run_yav(box, {"send", "bob"}, "first\n").exit_code, 0);
    auto held = c.hold(box);

    auto told_of = [&](int i) {
      return [&, i](const std::string& line) {
        return line.rfind("yav: waiting for ", 0) == 0 &&
               (line.find(c.file_end + ", which another process holds") != std::string::npos ||
                (i == 1 && !c.second_waits_alike));
      };
    };
    std::vector<std::unique_ptr<Process>> waiters;
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> argv{yav_binary()};
      for (const auto& word : c.args(i)) argv.push_back(word);
      Process::Options options = sandbox_options(box);
      options.input = "held\n";
      waiters.push_back(std::make_unique<Process>(argv, options));
      ASSERT_TRUE(waiters.back()->wait_err_line(told_of(i), 60s)) << waiters.back()->err();
    }
    held.reset();
    for (auto& waiter : waiters) {
      if (waiter != waiters.front() && !c.second_waits_alike) {
        waiter->kill();
        waiter->wait_exit(60s);
        EXPECT_EQ(told_waits(waiter->err()), 1) << waiter->err();
        continue;
      }
      auto went_on = c.went_on_in_err ? waiter->wait_err_line(contains(c.went_on), 60s)
                                      : waiter->wait_out_line(contains(c.went_on), 60s);
      EXPECT_TRUE(went_on) << waiter->out() << waiter->err();
      if (c.stays) {
        waiter->kill();
        waiter->wait_exit(60s);
      } else {
        EXPECT_EQ(waiter->wait_exit(60s), 0) << waiter->err();
      }
      EXPECT_EQ(told_waits(waiter->err()), 1) << waiter->err();
    }
  }
}

}  // namespace
}  // namespace yav::e2e
