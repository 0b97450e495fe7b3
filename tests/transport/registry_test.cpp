#include "transport/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home/layout.h"
#include "platform/process.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using testing::HomeTest;
namespace fs = std::filesystem;

class RegistryTest : public HomeTest {
 protected:
  RegistryTest() : dir_(home::yavery_dir()) {}

  void exec(const std::string& sql) {
    auto db = open_registry(dir_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(sql.c_str()).has_value()) << sql;
  }
  std::vector<std::string> ids() {
    auto db = open_registry(dir_);
    auto st = db->prepare("SELECT id FROM agents ORDER BY id");
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->column_bytes(0));
    return out;
  }
  void insert(const std::string& id, std::uint32_t pid,
              const std::string& address = "127.0.0.1:1") {
    exec(fmt::format("INSERT INTO agents VALUES ('{}', '{}', {}, 'then')", id, address, pid));
  }

  fs::path dir_;
};

TEST_F(RegistryTest, FreshLookupCreatesTheTableVerbatim) {
  EXPECT_EQ(lookup_address("alpha", dir_), std::nullopt);
  EXPECT_EQ(lookup_pid("alpha", dir_), std::nullopt);
  ASSERT_TRUE(fs::exists(dir_ / ".registry"));
  EXPECT_EQ(kRegistryTableSql.size(), 181u);
  auto db = open_registry(dir_);
  auto st = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(st->step().value_or(false));
  std::string expected(kRegistryTableSql);
  expected.erase(expected.find("IF NOT EXISTS "), 14);  // SQLite stores it without
  EXPECT_EQ(st->column_bytes(0), expected);
  EXPECT_TRUE(ids().empty());
}

TEST_F(RegistryTest, RegisteringAgainReplacesTheRow) {
  ASSERT_TRUE(register_address("alpha", "127.0.0.1:4001", dir_).has_value());
  ASSERT_TRUE(register_address("alpha", "127.0.0.1:4002", dir_).has_value());
  EXPECT_EQ(ids(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(lookup_address("alpha", dir_), "127.0.0.1:4002");
  EXPECT_EQ(lookup_pid("alpha", dir_), platform::current_pid());
}

TEST_F(RegistryTest, LookupsReadOnlyWellTypedValues) {
  struct Case {
    std::string address_sql;
    std::string pid_sql;
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Case> cases = {
      {"'127.0.0.1:9'", "4294967295", "127.0.0.1:9", 4294967295u},
      {"'x'", "0", "x", 0u},
      {"'x'", "-1", "x", std::nullopt},
      {"'x'", "4294967296", "x", std::nullopt},
      {"'x'", "'abc'", "x", std::nullopt},
      {"'x'", "1.5", "x", std::nullopt},
      // Column affinity turns a number into text here; a blob stays a blob.
      {"X'3432'", "7", std::nullopt, 7u},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM agents");
    exec(fmt::format("INSERT INTO agents VALUES ('a', {}, {}, 't')", c.address_sql, c.pid_sql));
    EXPECT_EQ(lookup_address("a", dir_), c.address) << c.address_sql;
    EXPECT_EQ(lookup_pid("a", dir_), c.pid) << c.pid_sql;
  }
}

TEST_F(RegistryTest, UnregisterRemovesOnlyTheRowOfThatPid) {
  ASSERT_TRUE(unregister("nobody", 1, dir_).has_value());
  insert("alpha", 1111);
  // A stale listener ending late must not remove the row of the newer one.
  ASSERT_TRUE(unregister("alpha", 2222, dir_).has_value());
  EXPECT_EQ(lookup_pid("alpha", dir_), 1111u);
  ASSERT_TRUE(unregister("alpha", 1111, dir_).has_value());
  EXPECT_TRUE(ids().empty());
}

// A row is removed only while it names the pid it was found with: a listener that registered
// the id since keeps its row.
TEST_F(RegistryTest, RemoveRowsTakesARowOnlyWhileItNamesItsPid) {
  insert("gone", 1111);
  insert("renewed", 3333);
  insert("kept", 4444);
  auto removed = remove_rows(dir_, {{"gone", 1111}, {"renewed", 2222}, {"absent", 5555}});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(ids(), (std::vector<std::string>{"kept", "renewed"}));
  EXPECT_EQ(lookup_pid("renewed", dir_), 3333u);
}

// A ring gives the row it borrowed back to the listener only while the row is still the
// ring's: a row another process took since, or none, is left as it is.
TEST_F(RegistryTest, ARowIsHandedBackOnlyWhileItNamesTheBorrower) {
  insert("alpha", 1111);
  const ListenerRow listener{"127.0.0.1:2", 2222u};
  EXPECT_EQ(hand_row_back("alpha", 1111, listener, dir_), true);
  EXPECT_EQ(lookup_address("alpha", dir_), "127.0.0.1:2");
  EXPECT_EQ(lookup_pid("alpha", dir_), 2222u);
  EXPECT_EQ(hand_row_back("alpha", 1111, ListenerRow{"127.0.0.1:3", 3333u}, dir_), false);
  EXPECT_EQ(lookup_pid("alpha", dir_), 2222u);
  EXPECT_EQ(hand_row_back("absent", 1111, listener, dir_), false);
  EXPECT_EQ(ids(), std::vector<std::string>{"alpha"});
  auto unopened = hand_row_back("alpha", 2222, listener, dir_ / "missing");
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(lookup_pid("alpha", dir_), 2222u);
}

}  // namespace
}  // namespace yav::transport
