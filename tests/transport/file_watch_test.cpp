#include "transport/file_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "transport/spool.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HomeTest;
namespace fs = std::filesystem;

class FileWatchTest : public HomeTest {
 protected:
  // Files written a while ago, so that a record of them is trusted.
  void age(const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - 10s);
  }
};

TEST_F(FileWatchTest, SeesEveryKindOfWriteSinceTheRecord) {
  const fs::path a = root() / "a";
  const fs::path b = root() / "b";
  std::ofstream(a) << "one";
  age(a);
  FileWatch watch({a, b});
  EXPECT_TRUE(watch.changed()) << "nothing recorded yet";
  watch.settle(watch.take());
  EXPECT_FALSE(watch.changed());

  struct Write {
    const char* what;
    void (*apply)(const fs::path& a, const fs::path& b);
  };
  const Write writes[] = {
      {"an append",
       [](const fs::path& a, const fs::path&) { std::ofstream(a, std::ios::app) << "x"; }},
      {"a file that appears", [](const fs::path&, const fs::path& b) { std::ofstream(b) << ""; }},
      {"a file that goes", [](const fs::path&, const fs::path& b) { fs::remove(b); }},
      {"a replacement of the same size",
       [](const fs::path& a, const fs::path&) {
         const auto old = fs::last_write_time(a);
         const auto size = fs::file_size(a);
         std::ofstream(a.string() + ".new") << std::string(size, 'y');
         fs::rename(a.string() + ".new", a);
         fs::last_write_time(a, old);
       }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    w.apply(a, b);
    age(a);
    if (fs::exists(b)) age(b);
    EXPECT_TRUE(watch.changed());
    watch.settle(watch.take());
    EXPECT_FALSE(watch.changed());
  }
}

// A file written moments ago could be written again within the same tick of its time stamp
// without its size changing: such a record is not trusted, and the next look happens anyway.
TEST_F(FileWatchTest, AYoungFileIsLookedAtAgain) {
  const fs::path a = root() / "a";
  std::ofstream(a) << "fresh";
  FileWatch watch({a});
  EXPECT_FALSE(watch.take().has_value());
  watch.settle(watch.take());
  EXPECT_TRUE(watch.changed());
  age(a);
  watch.settle(watch.take());
  EXPECT_FALSE(watch.changed());
}

// What the listener's sweep relies on: a row that another process stores (without its marker,
// as a writer that died before the marker leaves it) changes the spool's files.
TEST_F(FileWatchTest, ARowStoredInTheSpoolIsAChange) {
  const fs::path perch = root() / "yavery" / "alice";
  ASSERT_TRUE(spool_message_at(perch, "bob", "first"));
  for (const char* name : {"spool.db", "spool.db-wal"}) {
    if (fs::exists(perch / name)) age(perch / name);
  }
  FileWatch watch = spool_file_watch(perch);
  auto before = watch.take();
  ASSERT_TRUE(before.has_value());
  watch.settle(before);
  EXPECT_FALSE(watch.changed());
  ASSERT_TRUE(spool_message_at(perch, "bob", "second"));
  EXPECT_TRUE(watch.changed());
}

}  // namespace
}  // namespace yav::transport
