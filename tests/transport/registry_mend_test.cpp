/*
 * Checks how the registry in the yavery directory is mended when it cannot serve. A damaged file,
 * or one holding something other than this program's table, is moved aside under a name starting
 * ".registry.damaged-", and register_listener then makes a new registry with its own row. The
 * fixture's aside() lists those names so each test can compare the moved bytes or file type with
 * what it planted. A file that serves keeps its rows and nothing is moved, including an empty or
 * missing one, and errors such as a held lock leave the file alone. The last test runs eight
 * listeners at once over one damaged file.
 */
#include "transport/registry_mend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home/layout.h"
#include "transport/registry.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using testing::HomeTest;
namespace fs = std::filesystem;

class RegistryMendTest : public HomeTest {
 protected:
  RegistryMendTest() : dir_(home::yavery_dir()) {}

  // With no suffix this is the registry itself; "-wal" and "-shm" name SQLite's journal files
  // beside it.
  fs::path file(const std::string& suffix = "") const { return dir_ / (".registry" + suffix); }
  void write(const fs::path& path, const std::string& text) {
    // Binary mode keeps the text byte for byte, so a set-aside copy can be compared exactly with
    // what was written.
    std::ofstream(path, std::ios::binary) << text;
  }
  // The names the damaged files were set aside under.
  std::vector<std::string> aside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".registry.damaged-")) names.push_back(name);
    }
    // Sorted so that front() names the same file on every run.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(RegistryMendTest, ADamagedRegistryIsSetAsideWithItsJournalsAndANewOneMade) {
  struct Case {
    const char* what;
    bool keep_header;  // a real database's first page, the rest overwritten
  } cases[] = {{"not a database at all", false}, {"a malformed database", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Filler bytes that are no database; in the malformed case their first 100 bytes are replaced
    // by a real database header, so SQLite sees a database whose later pages are broken.
    std::string bytes(8192, '\x5a');
    if (c.keep_header) {
      // A real registry is made only to copy its header.
      ASSERT_TRUE(register_address("old", "127.0.0.1:1", dir_));
      std::ifstream in(file(), std::ios::binary);
      std::string head(100, '\0');
      in.read(head.data(), 100);
      bytes.replace(0, 100, head);
      // The real journals are removed so nothing can be replayed into the damaged file; the other
      // case plants false journals instead, to show they are not read.
      fs::remove(file("-wal"));
      fs::remove(file("-shm"));
    } else {
      write(file("-wal"), "not a log");
      write(file("-shm"), "not a map");
    }
    // Written last, over the real registry in the malformed case.
    write(file(), bytes);

    auto db = register_listener(dir_, "alpha", "127.0.0.1:4001");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(lookup_address("alpha", dir_), "127.0.0.1:4001");
    auto names = aside();
    ASSERT_FALSE(names.empty());
    std::ifstream kept(dir_ / names.front(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), bytes);
    // The old journal files (when SQLite left them) went with it: none is read into the new one.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::ifstream beside(file(suffix), std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(beside), {});
      // rfind at position 0 tests for a prefix: neither journal may still begin with the planted
      // text.
      EXPECT_NE(text.rfind("not a ", 0), 0u) << suffix;
    }
  }
}

// What stands in the registry's place, planted in a fresh yavery.
struct Planted {
  const char* what;
  bool link;  // wine makes no links: such cases show only where the system does
  std::function<void()> plant;
};

// Makes a link to a target that does not exist and removes it again; only the error code decides,
// so a system without links skips the link cases instead of failing them.
bool links_work(const fs::path& dir) {
  std::error_code ec;
  fs::create_symlink(dir / "target", dir / "probe-link", ec);
  fs::remove(dir / "probe-link");
  return !ec;
}

TEST_F(RegistryMendTest, ARegistryThatIsNotThisProgramsIsSetAsideAsItIsAndANewOneMade) {
  const fs::path elsewhere = dir_.parent_path() / "elsewhere";
  // Writes straight into the registry file; an ASSERT failure ends only this lambda, and the test
  // is still marked failed.
  auto sql = [&](const std::string& statements) {
    auto db = Database::open(file(), /*create=*/true, 100);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(statements.c_str())) << statements;
  };
  // The trigger case builds on the real table, so only the trigger makes that registry foreign.
  const std::string own(kRegistryTableSql);
  const std::vector<Planted> cases = {
      {"a folder", false, [&] { fs::create_directories(file() / "inside"); }},
      {"a link to a file elsewhere", true,
       [&] {
         write(elsewhere / "precious", "not for yav");
         fs::create_symlink(elsewhere / "precious", file());
       }},
      {"a link that leads nowhere", true,
       [&] { fs::create_symlink(elsewhere / "nothing", file()); }},
      {"a link to a folder", true, [&] { fs::create_directory_symlink(elsewhere, file()); }},
      {"a folder for its log", false,
       [&] {
         // A real registry, whose log path is then taken by a folder.
         ASSERT_TRUE(register_address("old", "127.0.0.1:1", dir_));
         fs::remove(file("-wal"));
         fs::create_directories(file("-wal"));
       }},
      {"another layout", false,
       [&] { sql("CREATE TABLE agents (name TEXT PRIMARY KEY, port INTEGER)"); }},
      {"no primary key", false,
       [&] {
         sql("CREATE TABLE agents (id TEXT, address TEXT NOT NULL, pid INTEGER NOT NULL, "
             "started TEXT NOT NULL)");
       }},
      {"a view for its table", false,
       [&] {
         sql("CREATE VIEW agents AS SELECT 'x' AS id, '127.0.0.1:1' AS address, 1 AS pid, "
             "'' AS started");
       }},
      {"a trigger on its table", false,
       [&] {
         sql(own +
             "; CREATE TRIGGER keep AFTER INSERT ON agents BEGIN DELETE FROM agents; "
             "END");
       }},
      {"another program's tables", false,
       [&] {
         sql("CREATE TABLE notes (text TEXT); INSERT INTO notes "
             "VALUES ('mine')");
       }},
  };
  const bool can_link = links_work(dir_);
  for (const Planted& c : cases) {
    if (c.link && !can_link) continue;
    SCOPED_TRACE(c.what);
    // Each case starts from an empty yavery and an empty elsewhere.
    fs::remove_all(dir_);
    fs::remove_all(elsewhere);
    fs::create_directories(dir_);
    fs::create_directories(elsewhere);
    c.plant();
    // symlink_status looks at a link itself, so a link that leads nowhere counts as a link; this
    // type is compared with the set-aside entry later.
    const auto before = fs::symlink_status(file()).type();
    std::string bytes;
    if (before == fs::file_type::regular) {
      std::ifstream in(file(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The outer result is the check's success; a value inside it means the check found something
    // that is not this program's registry.
    auto not_own = registry_not_own(dir_);
    ASSERT_TRUE(not_own) << not_own.error().text();
    EXPECT_TRUE(not_own->has_value());

    auto db = register_listener(dir_, "alpha", "127.0.0.1:4001");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(lookup_address("alpha", dir_), "127.0.0.1:4001");
    // After the mend, the new file passes the same check.
    auto kept = registry_not_own(dir_);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, std::nullopt);
    auto names = aside();
    ASSERT_FALSE(names.empty());
    // Whatever stood there was moved as it was: a link as a link, its target untouched.
    if (before != fs::file_type::not_found) {
      EXPECT_EQ(fs::symlink_status(dir_ / names.front()).type(), before) << names.front();
    }
    if (before == fs::file_type::regular) {
      std::ifstream in(dir_ / names.front(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    }
    if (fs::exists(elsewhere / "precious")) {
      std::ifstream in(elsewhere / "precious", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not for yav");
    }
    // elsewhere must hold only what was planted: one file in the link-to-a-file case, nothing in
    // the others, so nothing was written through a link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()),
              fs::exists(elsewhere / "precious") ? 1 : 0);
  }
}

TEST_F(RegistryMendTest, ARegistryThatServesKeepsItsRows) {
  // As the table is made here, and as a one-line statement of the same table makes it.
  const std::vector<std::string> tables = {
      std::string(kRegistryTableSql),
      "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
      "started TEXT NOT NULL)"};
  for (const std::string& table : tables) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
      auto db = Database::open(file(), /*create=*/true, 100);
      ASSERT_TRUE(db);
      // The row 'old' exists before any listener comes, so its survival shows the file was kept.
      ASSERT_TRUE(
          db->exec((table + "; INSERT INTO agents VALUES ('old', '127.0.0.1:1', 1, '')").c_str()));
    }
    ASSERT_TRUE(register_listener(dir_, "alpha", "127.0.0.1:4001"));
    EXPECT_EQ(lookup_address("old", dir_), "127.0.0.1:1");
    EXPECT_TRUE(aside().empty());
  }
  // An empty file is an empty database, and a missing one is made.
  for (bool empty_file : {true, false}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (empty_file) write(file(), "");
    // value_or("error") turns a failed check into a set optional, so an error also fails this
    // comparison.
    EXPECT_EQ(registry_not_own(dir_).value_or("error"), std::nullopt);
    ASSERT_TRUE(register_listener(dir_, "alpha", "127.0.0.1:4001"));
    EXPECT_TRUE(aside().empty());
  }
}

TEST_F(RegistryMendTest, OtherErrorsLeaveTheFileAlone) {
  // A registry another process holds locked is busy, not unusable: the listener fails and
  // the file stays, rows and all.
  ASSERT_TRUE(register_address("old", "127.0.0.1:1", dir_));
  {
    auto holder = Database::open(file(), /*create=*/false, 100);
    ASSERT_TRUE(holder);
    // DELETE journal mode, EXCLUSIVE locking and an open exclusive transaction keep the file
    // locked against every other connection until holder is closed; the uncommitted row is then
    // rolled back.
    ASSERT_TRUE(
        holder->exec("PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE; "
                     "BEGIN EXCLUSIVE; INSERT INTO agents VALUES ('x','127.0.0.1:2',1,'');"));
    auto db = register_listener(dir_, "alpha", "127.0.0.1:4001");
    ASSERT_FALSE(db);
    // SQLite keeps the primary result code in the low eight bits of an extended code, so any kind
    // of busy matches.
    EXPECT_EQ(db.error().code & 0xFF, SQLITE_BUSY) << db.error().text();
    EXPECT_TRUE(aside().empty());
  }
  // With holder closed, the row from before the lock is still there, so the file was neither
  // replaced nor moved.
  EXPECT_EQ(lookup_address("old", dir_), "127.0.0.1:1");
  // Only codes that say the file itself is broken count as damage; busy, full, write, permission
  // and open failures do not.
  EXPECT_FALSE(is_damaged_database(SQLITE_BUSY));
  EXPECT_FALSE(is_damaged_database(SQLITE_FULL));
  EXPECT_FALSE(is_damaged_database(SQLITE_IOERR_WRITE));
  EXPECT_FALSE(is_damaged_database(SQLITE_PERM));
  EXPECT_FALSE(is_damaged_database(SQLITE_CANTOPEN));
  EXPECT_TRUE(is_damaged_database(SQLITE_CORRUPT_INDEX));
  EXPECT_TRUE(is_damaged_database(SQLITE_NOTADB));
}

// Listeners that find the damage together set aside the damaged file once; the one that comes
// second finds the new file whole and keeps it, with the first one's row.
TEST_F(RegistryMendTest, ListenersFindingItTogetherSetAsideOnlyTheDamagedFile) {
  write(file(), std::string(8192, '\x5a'));
  std::vector<std::thread> listeners;
  // Each slot starts as "not run", so a thread that never finished shows up as an error.
  std::vector<std::string> errors(8, "not run");
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // i is copied into each thread, and each thread writes only its own slot of errors.
    listeners.emplace_back([&, i] {
      auto db =
          register_listener(dir_, "l" + std::to_string(i), "127.0.0.1:" + std::to_string(4000 + i));
      errors[i] = db ? "" : db.error().text();
    });
  }
  for (auto& t : listeners) t.join();
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(lookup_address("l" + std::to_string(i), dir_),
              "127.0.0.1:" + std::to_string(4000 + i));
  }
  // A second name here would be a new registry, made by another listener, that was moved aside in
  // its turn.
  EXPECT_EQ(aside().size(), 1u);
}

}  // namespace
}  // namespace yav::transport
