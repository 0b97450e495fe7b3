// Fresh databases on POSIX systems: their modes, and named pipes and links planted beside
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "home/layout.h"
#include "transport/registry.h"
#include "transport/spool.h"
#include "transport/support/fresh_open_fixture.h"
#include "transport/support/helper_process.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::FreshOpen;
using testing::HelperProcess;
namespace fs = std::filesystem;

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

// A file SQLite keeps beside a database (or the database itself) that is a named pipe or a
// link makes the open fail at once: a pipe in place of the rollback journal used to hold
// every later command of the road for ever, and nothing is written through a link.
TEST_F(FreshOpen, ADatabaseWithAPlantedPipeOrLinkIsRefusedAtOnce) {
  const fs::path outside = root() / "outside";
  testing::spit(outside, "kept");
  const auto pipe = [](const fs::path& planted) { ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); };
  const auto link = [&](const fs::path& planted) { fs::create_symlink(outside, planted); };
  struct Case {
    std::string file;  // under yavery/
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"alpha/spool.db-journal", pipe}, {"alpha/spool.db-wal", pipe}, {"alpha/spool.db-shm", pipe},
      {"alpha/spool.db", pipe},         {"alpha/spool.db-wal", link}, {".registry-journal", pipe},
      {".registry-shm", link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    plant_beside_databases(c.file, c.plant);
    HelperProcess child("open-beside-planted",
                        {c.file.starts_with(".registry") ? "registry" : "spool"});
    EXPECT_EQ(child.wait_for(60s), 0);
    EXPECT_EQ(testing::slurp(outside), "kept");
  }
}

}  // namespace
}  // namespace yav::transport
