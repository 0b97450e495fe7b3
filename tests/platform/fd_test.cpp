#include "platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace yav::platform {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
  int a = open_null();
  int b = open_null();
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

  int c = open_null();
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
