// Opening the registry and a spool while they are still fresh files: processes that start
// together must all get their connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home/layout.h"
#include "platform/utf8_path.h"
#include "transport/registry.h"
#include "transport/spool.h"
#include "transport/sqlite_db.h"
#include "transport/support/fresh_open_fixture.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"
#include "transport/wake_listener.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::FreshOpen;
using testing::HelperProcess;
namespace fs = std::filesystem;

fs::path path_arg(const std::string& arg) {
  return platform::path_from_utf8(arg);
}

// Waits for the file `gun` to appear, then opens the registry in `yavery` and the spool of
// its perch "perch": the even ones the registry first, the odd ones the spool, so that both
// see another process switch each file.
const testing::HelperRegistration kOpenTogether(
    "open-together", [](const testing::HelperArgs& args) {
      const fs::path gun = path_arg(args.at(0));
      const fs::path yavery = path_arg(args.at(1));
      const bool registry_first = args.at(2) == "registry-first";
      while (!fs::exists(gun)) std::this_thread::sleep_for(1ms);
      auto registry = [&] {
        auto r = open_registry(yavery);
        if (!r) std::fprintf(stderr, "registry: %s\n", r.error().text().c_str());
        return r.has_value();
      };
      if (registry_first && !registry()) return 2;
      if (auto r = open_spool_at(yavery / "perch"); !r) {
        std::fprintf(stderr, "spool: %s\n", r.error().text().c_str());
        return 3;
      }
      if (!registry_first && !registry()) return 2;
      return 0;
    });

TEST_F(FreshOpen, ProcessesStartingTogetherAllOpenTheRegistryAndTheSpool) {
  constexpr int kRounds = 6;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path yavery = root() / fmt::format("round-{}", round);
    fs::create_directories(yavery);
    const fs::path gun = root() / fmt::format("gun-{}", round);
    std::vector<std::unique_ptr<HelperProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(std::make_unique<HelperProcess>(
          "open-together", testing::HelperArgs{platform::utf8_of(gun), platform::utf8_of(yavery),
                                               p % 2 == 0 ? "registry-first" : "spool-first"}));
    }
    // Every helper is up and waiting before the gun: they start together.
    for (auto& child : children) ASSERT_NE(child->pid(), 0u);
    testing::spit(gun, "");
    for (auto& child : children) ASSERT_EQ(child->wait(), 0) << "round " << round;
  }
}

// Makes the database file named first with the table of the kind named second ("registry" or
// "spool"), holds its write lock, says so by making the file named third, and lets go 300 ms
// later.
const testing::HelperRegistration kHoldFreshFile(
    "hold-fresh-file", [](const testing::HelperArgs& args) {
      const std::string table(args.at(1) == "registry" ? kRegistryTableSql : kSpoolTableSql);
      auto db = Database::open(path_arg(args.at(0)), /*create=*/true, 5000);
      if (!db || !db->exec(table.c_str()) || !db->exec("BEGIN IMMEDIATE")) return 2;
      testing::spit(path_arg(args.at(2)), "");
      std::this_thread::sleep_for(300ms);
      return db->exec("COMMIT") ? 0 : 3;
    });

// Another process holds the write lock of a fresh file, not yet in WAL mode, for a moment
// well inside the busy time-out: a listener starting or a message being spooled meanwhile
// waits for it instead of failing.
TEST_F(FreshOpen, OpeningWaitsForAProcessHoldingAFreshFile) {
  struct Case {
    std::string name;
    fs::path file;
    std::function<std::optional<std::string>()> open;
  };
  const fs::path perch = home::yavery_dir() / "alpha";
  const std::vector<Case> cases = {
      {"registry", home::yavery_dir() / ".registry",
       []() -> std::optional<std::string> {
         auto bound = WakeListener::bind("alpha", 100ms);
         if (!bound) return bound.error();
         return std::nullopt;
       }},
      {"spool", perch / "spool.db",
       [&]() -> std::optional<std::string> {
         auto r = spool_message_at(perch, "", "m");
         if (!r) return r.error().text();
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    const fs::path held = root() / ("held-" + c.name);
    HelperProcess holder("hold-fresh-file",
                         {platform::utf8_of(c.file), c.name, platform::utf8_of(held)});
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(held); }, 60s));
    EXPECT_EQ(c.open(), std::nullopt) << c.name;
    EXPECT_EQ(holder.wait(), 0) << c.name;
  }
}

// Opens the database named ("registry" or "spool"; a message is spooled to perch alpha) and
// succeeds when the open is refused because a file of it is not a regular file.
const testing::HelperRegistration kOpenBesidePlanted(
    "open-beside-planted", [](const testing::HelperArgs& args) {
      std::string error;
      if (args.at(0) == "registry") {
        if (auto db = open_registry(home::yavery_dir()); !db) error = db.error().text();
      } else if (auto r = spool_message("alpha", "", "later"); !r) {
        error = r.error().text();
      }
      return error.find("is not a regular file") != std::string::npos ? 0 : 1;
    });

// A file SQLite keeps beside a database that is a folder makes the open fail at once (a
// named pipe or a link there: fresh_open_posix_test.cpp).
TEST_F(FreshOpen, ADatabaseWithAFolderBesideItIsRefusedAtOnce) {
  for (const char* file : {"alpha/spool.db-journal", ".registry-wal"}) {
    SCOPED_TRACE(file);
    plant_beside_databases(file, [](const fs::path& planted) { fs::create_directory(planted); });
    HelperProcess child("open-beside-planted",
                        {std::string_view(file).starts_with(".registry") ? "registry" : "spool"});
    EXPECT_EQ(child.wait_for(60s), 0);
  }
}

// With a statement limit of 500 ms, uses the hand-made database of the case named and
// succeeds when the use fails.
const testing::HelperRegistration kUseEndless("use-endless", [](const testing::HelperArgs& args) {
  ScopedStatementLimit limit(500ms);
  const fs::path yavery = home::yavery_dir();
  const std::string& name = args.at(0);
  if (name == "registry as a view") return lookup_address("alpha", yavery).has_value() ? 1 : 0;
  if (name == "spool as a view") {
    auto n = pending_count_existing_at(yavery / "alpha");
    return !n && (n.error().code & 0xFF) == SQLITE_INTERRUPT ? 0 : 1;
  }
  return spool_message("alpha", "", "later").has_value() ? 1 : 0;
});

// A database made by hand can hold a query without end (a view or trigger in place of our
// table); each statement is stopped at its limit, so the command fails instead of hanging.
TEST_F(FreshOpen, AnEndlessHandMadeQueryIsStoppedAtItsLimit) {
  constexpr const char* kEndless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
  const fs::path spool = yavery() / "alpha" / "spool.db";
  auto hand_made = [](const fs::path& file, const std::string& sql) {
    fs::create_directories(file.parent_path());
    auto db = open_wal_database(file, true);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(sql.c_str()).has_value()) << sql;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"registry as a view",
       [&] {
         hand_made(yavery() / ".registry",
                   fmt::format("CREATE VIEW agents AS SELECT 'x' || x AS id, '127.0.0.1:1' AS "
                               "address, 1 AS pid, 't' AS started FROM ({})",
                               kEndless));
       }},
      {"spool as a view",
       [&] {
         hand_made(spool, fmt::format("CREATE VIEW messages AS SELECT x AS id, '' AS from_id, 'b' "
                                      "AS body, 1 AS created_at, 0 AS ttl_seconds, 0 AS "
                                      "delivered, 0 AS deferred FROM ({})",
                                      kEndless));
       }},
      {"spool with an endless trigger",
       [&] {
         ASSERT_TRUE(spool_message("alpha", "", "earlier").has_value());
         hand_made(spool, fmt::format("CREATE VIEW endless AS {}; CREATE TRIGGER t AFTER INSERT "
                                      "ON messages BEGIN SELECT count(*) FROM endless; END",
                                      kEndless));
       }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove_all(yavery(), ec);
    plant();
    HelperProcess child("use-endless", {name});
    EXPECT_EQ(child.wait_for(60s), 0);
  }
}

}  // namespace
}  // namespace yav::transport
