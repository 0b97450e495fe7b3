// Standard input on Windows: read from the handle itself, untranslated, and no input at all
// (what a child started without input has) reads as an empty stream.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/stdin_stream.h"
#include "platform/support/test_support.h"

namespace yav::platform {
namespace {

// Puts `handle` on standard input for the life of the object.
class OnStdin {
 public:
  explicit OnStdin(HANDLE handle) : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    ::SetStdHandle(STD_INPUT_HANDLE, handle);
  }
  ~OnStdin() { ::SetStdHandle(STD_INPUT_HANDLE, saved_); }
  OnStdin(const OnStdin&) = delete;
  OnStdin& operator=(const OnStdin&) = delete;

 private:
  HANDLE saved_;
};

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StdinStream, ReadsEveryByteAcrossItsBufferToTheEndUntranslated) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " \xc3\xa9\r\n";
  text += std::string("\0\r\n\x1a tail", 9);
  testing::TempDir dir;
  const auto path = dir / "input";
  std::ofstream(path, std::ios::binary) << text;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    OnStdin on_stdin(file);
    StdinStream in;
    EXPECT_TRUE(read_all(in) == text);
    EXPECT_EQ(read_all(in), "");
    EXPECT_FALSE(typed_at_terminal(in));  // a file, not a console
  }
  ::CloseHandle(file);

  std::istringstream other("typed?");
  EXPECT_FALSE(typed_at_terminal(other));
}

TEST(StdinStream, NoStandardInputIsAnEmptyStream) {
  for (HANDLE none : {INVALID_HANDLE_VALUE, HANDLE{nullptr}}) {
    OnStdin on_stdin(none);
    StdinStream in;
    EXPECT_EQ(read_all(in), "");
    EXPECT_FALSE(typed_at_terminal(in));
    char buffer[16];
    EXPECT_LE(read_stdin(buffer, sizeof buffer), 0);
  }
}

}  // namespace
}  // namespace yav::platform
