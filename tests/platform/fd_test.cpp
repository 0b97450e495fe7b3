#include "platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

// A descriptor is open when it can be duplicated.
bool is_open(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  ::close(copy);
  return true;
}

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
  testing::TempDir dir;
  const auto file = dir / "file";
  std::ofstream(file) << "x";
  const auto open_file = [&] { return ::open(file.string().c_str(), O_RDONLY); };
  int a = open_file();
  int b = open_file();
  {
    UniqueFd first(a);
    UniqueFd second(b);
    second = std::move(first);  // b is closed, a moves over
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), a);

    UniqueFd third(std::move(second));
    EXPECT_EQ(third.get(), a);
    third.reset(third.get());  // taking its own descriptor again must not close it
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));

  int c = open_file();
  {
    UniqueFd owner(c);
    EXPECT_EQ(owner.release(), c);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(is_open(c));
  ::close(c);
}

}  // namespace
}  // namespace yav::platform
