#include "transport/registry_mend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

  fs::path file(const std::string& suffix = "") const { return dir_ / (".registry" + suffix); }
  void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The names the damaged files were set aside under.
  std::vector<std::string> aside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".registry.damaged-")) names.push_back(name);
    }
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
    std::string bytes(8192, '\x5a');
    if (c.keep_header) {
      ASSERT_TRUE(register_address("old", "127.0.0.1:1", dir_));
      std::ifstream in(file(), std::ios::binary);
      std::string head(100, '\0');
      in.read(head.data(), 100);
      bytes.replace(0, 100, head);
      fs::remove(file("-wal"));
      fs::remove(file("-shm"));
    } else {
      write(file("-wal"), "not a log");
      write(file("-shm"), "not a map");
    }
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
      EXPECT_NE(text.rfind("not a ", 0), 0u) << suffix;
    }
  }
}

TEST_F(RegistryMendTest, OtherErrorsLeaveTheFileAlone) {
  // A folder in its place: SQLite cannot open it, which says nothing of a damaged file.
  fs::create_directories(file());
  auto db = register_listener(dir_, "alpha", "127.0.0.1:4001");
  EXPECT_FALSE(db);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(aside().empty());
  EXPECT_FALSE(is_damaged_database(SQLITE_BUSY));
  EXPECT_FALSE(is_damaged_database(SQLITE_FULL));
  EXPECT_FALSE(is_damaged_database(SQLITE_IOERR_WRITE));
  EXPECT_FALSE(is_damaged_database(SQLITE_PERM));
  EXPECT_TRUE(is_damaged_database(SQLITE_CORRUPT_INDEX));
  EXPECT_TRUE(is_damaged_database(SQLITE_NOTADB));
}

// Listeners that find the damage together set aside the damaged file once; the one that comes
// second finds the new file whole and keeps it, with the first one's row.
TEST_F(RegistryMendTest, ListenersFindingItTogetherSetAsideOnlyTheDamagedFile) {
  write(file(), std::string(8192, '\x5a'));
  std::vector<std::thread> listeners;
  std::vector<std::string> errors(8, "not run");
  for (std::size_t i = 0; i < errors.size(); ++i) {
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
  EXPECT_EQ(aside().size(), 1u);
}

}  // namespace
}  // namespace yav::transport
