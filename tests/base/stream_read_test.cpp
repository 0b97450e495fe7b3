#include "base/stream_read.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>

namespace yav::base {
namespace {

// An input that never ends: the same byte for ever.
class Endless : public std::streambuf {
 public:
  explicit Endless(char byte) { buffer_.assign(4096, byte); }

 protected:
  int_type underflow() override {
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  std::string buffer_;
};

TEST(ReadStream, KeepsThePrefixAndCountsTheRest) {
  struct Case {
    std::string input;
    std::size_t keep;
    std::optional<std::string> body;  // without its final line ends
    std::uint64_t size_without_line_ends;
  };
  const std::string big(200'000, 'a');
  const Case cases[] = {
      {"", 10, "", 0},
      {"hello\r\n\n", 10, "hello", 5},
      {"\n\n", 10, "", 0},
      {"a\nb\n", 10, "a\nb", 3},
      {"hello world", 5, std::nullopt, 11},
      // Only line ends past what is kept: the body is whole. Line ends span many chunks.
      {"hello" + std::string(200'000, '\n'), 5, "hello", 5},
      {"hello" + std::string(100'000, '\n') + "x" + std::string(70'000, '\r'), 5, std::nullopt,
       100'006},
      {big, big.size(), big, big.size()},
      {big + "\n", big.size() - 1, std::nullopt, big.size()},
  };
  for (const auto& c : cases) {
    std::istringstream input(c.input);
    const StreamRead read = read_stream(input, c.keep, kGiveUpReading);
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.size, c.input.size());
    EXPECT_EQ(read.without_line_ends(), c.body) << c.input.substr(0, 20);
    EXPECT_EQ(read.size_without_line_ends(), c.size_without_line_ends) << c.input.substr(0, 20);
    EXPECT_LE(read.text.size(), c.keep);
  }
}

TEST(ReadStream, GivesUpOnAnEndlessInput) {
  Endless zeros('\0');
  std::istream input(&zeros);
  const StreamRead read = read_stream(input, 100, 1'000'000);
  EXPECT_FALSE(read.ended);
  EXPECT_EQ(read.size, 1'000'000u);
  EXPECT_EQ(read.text, std::string(100, '\0'));
  EXPECT_EQ(read.without_line_ends(), std::nullopt);

  // Exactly the give-up amount and then the end: a whole input.
  std::istringstream exact(std::string(1000, 'x'));
  const StreamRead all = read_stream(exact, 1000, 1000);
  EXPECT_TRUE(all.ended);
  EXPECT_EQ(all.without_line_ends(), std::string(1000, 'x'));
}

}  // namespace
}  // namespace yav::base
