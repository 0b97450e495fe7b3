// Standard input as a stream, without <iostream>: that header's static initialiser builds the
// eight standard streams and the locale at every start of `yav`, for every command. Only the
// commands that read standard input make this stream.
#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <streambuf>
#include <string_view>

namespace yav::platform {

/// Reads file descriptor 0 through a buffer of its own, up to its end; a read error ends
/// the stream as its end does.
class StdinStream : public std::istream {
 public:
  StdinStream();
  StdinStream(const StdinStream&) = delete;
  StdinStream& operator=(const StdinStream&) = delete;

 private:
  class Buffer : public std::streambuf {
   protected:
    int_type underflow() override;

   private:
    // Left uninitialised: filling it would touch every page of it at every start.
    std::array<char, 16384> data_;
  };
  Buffer buffer_;
};

/// True when `input` is standard input and a terminal, so a person types what it reads.
bool typed_at_terminal(const std::istream& input);

/// Reads at most `size` bytes of standard input straight from file descriptor 0, without a
/// stream (whose construction builds the C++ locale): the count read, 0 at its end, -1 on
/// a read error.
std::ptrdiff_t read_stdin(char* into, std::size_t size);

/// True when standard input is a terminal.
bool stdin_is_terminal();

/// The keys that end what a person types at this system's terminal: "Ctrl-D" on Linux,
/// "Ctrl-Z then Enter" on Windows.
std::string_view end_of_input_keys();

}  // namespace yav::platform
