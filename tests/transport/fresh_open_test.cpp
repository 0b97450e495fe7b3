// Opening the registry and a spool while they are still fresh files: processes that start
// together must all get their connection.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home/layout.h"
#include "transport/registry.h"
#include "transport/spool.h"
#include "transport/sqlite_db.h"
#include "transport/support/forked.h"
#include "transport/support/transport_fixture.h"
#include "transport/wake_listener.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::Forked;
using testing::HomeTest;
namespace fs = std::filesystem;

class FreshOpen : public HomeTest {};

// Children wait on a pipe and start together when its write end closes.
class StartingGun {
 public:
  StartingGun() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  }
  ~StartingGun() {
    fire();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  void wait_in_child() {
    ::close(fds_[1]);
    char c;
    (void)::read(fds_[0], &c, 1);
  }
  void fire() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(FreshOpen, ProcessesStartingTogetherAllOpenTheRegistryAndTheSpool) {
  constexpr int kRounds = 6;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path yavery = root() / fmt::format("round-{}", round);
    fs::create_directories(yavery);
    StartingGun gun;
    std::vector<std::unique_ptr<Forked>> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(std::make_unique<Forked>([&, p] {
        gun.wait_in_child();
        // Half of them start with each file, so both see another process switch it.
        if (p % 2 == 0) {
          if (auto r = open_registry(yavery); !r) {
            std::fprintf(stderr, "registry: %s\n", r.error().text().c_str());
            return 2;
          }
        }
        if (auto r = open_spool_at(yavery / "perch"); !r) {
          std::fprintf(stderr, "spool: %s\n", r.error().text().c_str());
          return 3;
        }
        if (p % 2 == 1) {
          if (auto r = open_registry(yavery); !r) {
            std::fprintf(stderr, "registry: %s\n", r.error().text().c_str());
            return 2;
          }
        }
        return 0;
      }));
    }
    gun.fire();
    for (auto& child : children) ASSERT_EQ(child->wait(), 0) << "round " << round;
  }
}

// Another process holds the write lock of a fresh file, not yet in WAL mode, for a moment
// well inside the busy time-out: a listener starting or a message being spooled meanwhile
// waits for it instead of failing.
TEST_F(FreshOpen, OpeningWaitsForAProcessHoldingAFreshFile) {
  struct Case {
    std::string name;
    fs::path file;
    std::string table;
    std::function<std::optional<std::string>()> open;
  };
  const fs::path perch = home::yavery_dir() / "alpha";
  const std::vector<Case> cases = {
      {"registry", home::yavery_dir() / ".registry", std::string(kRegistryTableSql),
       []() -> std::optional<std::string> {
         auto bound = WakeListener::bind("alpha", 100ms);
         if (!bound) return bound.error();
         return std::nullopt;
       }},
      {"spool", perch / "spool.db", std::string(kSpoolTableSql),
       [&]() -> std::optional<std::string> {
         auto r = spool_message_at(perch, "", "m");
         if (!r) return r.error().text();
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    const fs::path held = root() / ("held-" + c.name);
    Forked holder([&] {
      auto db = Database::open(c.file, /*create=*/true, 5000);
      if (!db || !db->exec(c.table.c_str()) || !db->exec("BEGIN IMMEDIATE")) return 2;
      testing::spit(held, "");
      std::this_thread::sleep_for(300ms);
      return db->exec("COMMIT") ? 0 : 3;
    });
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(held); }));
    EXPECT_EQ(c.open(), std::nullopt) << c.name;
    EXPECT_EQ(holder.wait(), 0) << c.name;
  }
}

// Messages, and the ports that reach this user's agents, are for their owner alone: the
// databases and the files SQLite keeps beside them are made readable by the owner only,
// whatever the umask allows.
TEST_F(FreshOpen, TheDatabasesAreMadeForTheirOwnerOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0u;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  const mode_t old = ::umask(0);
  auto registry = open_registry(home::yavery_dir());
  auto spool = open_spool_at(yavery() / "alpha");
  ::umask(old);
  ASSERT_TRUE(registry.has_value()) << registry.error().text();
  ASSERT_TRUE(spool.has_value()) << spool.error().text();
  ASSERT_TRUE(register_address_in(*registry, "alpha", "127.0.0.1:1").has_value());
  for (const char* file : {".registry", ".registry-wal", ".registry-shm", "alpha/spool.db",
                           "alpha/spool.db-wal", "alpha/spool.db-shm"}) {
    EXPECT_EQ(mode(yavery() / file), 0600u) << file;
  }
  EXPECT_EQ(mode(home()), 0700u);
  EXPECT_EQ(mode(yavery()), 0700u);
}

// A file SQLite keeps beside a database (or the database itself) that is a named pipe, a
// folder or a link makes the open fail at once: a pipe in place of the rollback journal
// used to hold every later command of the road for ever, and nothing is written through
// a link.
TEST_F(FreshOpen, ADatabaseWithAPlantedSideFileIsRefusedAtOnce) {
  const fs::path outside = root() / "outside";
  testing::spit(outside, "kept");
  enum class Kind { Pipe, Folder, Link };
  struct Case {
    std::string file;  // under yavery/
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"alpha/spool.db-journal", Kind::Pipe},
      {"alpha/spool.db-wal", Kind::Pipe},
      {"alpha/spool.db-shm", Kind::Pipe},
      {"alpha/spool.db", Kind::Pipe},
      {"alpha/spool.db-journal", Kind::Folder},
      {"alpha/spool.db-wal", Kind::Link},
      {".registry-journal", Kind::Pipe},
      {".registry-wal", Kind::Folder},
      {".registry-shm", Kind::Link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as " + std::to_string(static_cast<int>(c.kind)));
    std::error_code ec;
    fs::remove_all(yavery(), ec);
    // Each database exists and was used, as it is when someone plants a file beside it.
    ASSERT_TRUE(spool_message("alpha", "", "earlier").has_value());
    ASSERT_TRUE(register_address("alpha", "127.0.0.1:1", yavery()).has_value());
    const fs::path planted = yavery() / c.file;
    fs::remove(planted, ec);
    switch (c.kind) {
      case Kind::Pipe:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        break;
      case Kind::Folder:
        fs::create_directory(planted);
        break;
      case Kind::Link:
        fs::create_symlink(outside, planted);
        break;
    }
    const bool registry = c.file.starts_with(".registry");
    Forked child([&] {
      std::string error;
      if (registry) {
        if (auto db = open_registry(yavery()); !db) error = db.error().text();
      } else if (auto r = spool_message("alpha", "", "later"); !r) {
        error = r.error().text();
      }
      return error.find("is not a regular file") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(child.wait_for(30s), 0);
    EXPECT_EQ(testing::slurp(outside), "kept");
  }
}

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
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::function<bool()> fails;
  };
  const std::vector<Case> cases = {
      {"registry as a view",
       [&] {
         hand_made(yavery() / ".registry",
                   fmt::format("CREATE VIEW agents AS SELECT 'x' || x AS id, '127.0.0.1:1' AS "
                               "address, 1 AS pid, 't' AS started FROM ({})",
                               kEndless));
       },
       [&] { return !lookup_address("alpha", yavery()).has_value(); }},
      {"spool as a view",
       [&] {
         hand_made(spool, fmt::format("CREATE VIEW messages AS SELECT x AS id, '' AS from_id, 'b' "
                                      "AS body, 1 AS created_at, 0 AS ttl_seconds, 0 AS "
                                      "delivered, 0 AS deferred FROM ({})",
                                      kEndless));
       },
       [&] {
         auto n = pending_count_existing_at(spool.parent_path());
         return !n && (n.error().code & 0xFF) == SQLITE_INTERRUPT;
       }},
      {"spool with an endless trigger",
       [&] {
         ASSERT_TRUE(spool_message("alpha", "", "earlier").has_value());
         hand_made(spool, fmt::format("CREATE VIEW endless AS {}; CREATE TRIGGER t AFTER INSERT "
                                      "ON messages BEGIN SELECT count(*) FROM endless; END",
                                      kEndless));
       },
       [&] { return !spool_message("alpha", "", "later").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(yavery(), ec);
    c.plant();
    Forked child([&] {
      ScopedStatementLimit limit(500ms);
      return c.fails() ? 0 : 1;
    });
    EXPECT_EQ(child.wait_for(60s), 0);
  }
}

}  // namespace
}  // namespace yav::transport
