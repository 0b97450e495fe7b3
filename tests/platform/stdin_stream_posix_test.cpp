/*
 * Checks that StdinStream reads everything on descriptor 0 and reports a terminal only when one is
 * there. FileOnStdin swaps a temporary file onto standard input for a scope, and the terminal test
 * swaps in the slave side of a pseudo-terminal. typed_at_terminal is expected to be false for a
 * file and for any stream that is not a StdinStream.
 */
#include "platform/stdin_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>

namespace yav::platform {
namespace {

// Puts a file holding `text` on standard input for the life of the object.
class FileOnStdin {
 public:
  // The original standard input is kept in saved_ so the destructor can put it back with dup2.
  explicit FileOnStdin(const std::string& text) : saved_(::dup(STDIN_FILENO)) {
    std::FILE* file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    ::lseek(::fileno(file), 0, SEEK_SET);
    ::dup2(::fileno(file), STDIN_FILENO);
    // Closing the FILE is fine because descriptor 0 now refers to the same open file, whose offset
    // was already rewound.
    std::fclose(file);
  }
  ~FileOnStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StdinStream, ReadsEveryByteAcrossItsBufferToTheEnd) {
  std::string text;
  // About 200000 bytes, far beyond any single read buffer, with two-byte UTF-8 characters on every
  // line.
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " \xc3\xa9\n";
  // The explicit length keeps the NUL byte that a plain literal would end on.
  text += std::string("\0\r\n", 3);
  FileOnStdin on_stdin(text);
  StdinStream in;
  EXPECT_EQ(read_all(in), text);
  // Once at end of input, a further read yields nothing.
  EXPECT_EQ(read_all(in), "");
  EXPECT_FALSE(typed_at_terminal(in));  // a file, not a terminal

  std::istringstream other("typed?");
  EXPECT_FALSE(typed_at_terminal(other));
}

TEST(StdinStream, KnowsATerminalOnStandardInput) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(terminal, STDIN_FILENO);
  StdinStream in;
  // Evaluated before standard input is restored, and asserted only after cleanup, so a failure
  // never leaves descriptor 0 redirected.
  const bool typed = typed_at_terminal(in);
  ::dup2(saved, STDIN_FILENO);
  for (int fd : {saved, terminal, master}) ::close(fd);
  EXPECT_TRUE(typed);
}

}  // namespace
}  // namespace yav::platform
