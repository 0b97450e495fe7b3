// Reading an input whose length nobody promised (standard input, a file named by the user):
// only the first bytes are kept, the rest is counted, so an endless or huge input costs no
// memory and ends in a clear refusal instead of an abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

namespace yav::base {

/// What `read_stream` read.
struct StreamRead {
  std::string text;             ///< the first bytes of the input, at most the kept amount
  std::uint64_t size = 0;       ///< every byte read
  std::uint64_t line_ends = 0;  ///< CR and LF bytes at the end of what was read
  bool ended = true;            ///< false when reading stopped before the input's end

  /// The input without its final CR and LF bytes, when all of that was kept.
  std::optional<std::string> without_line_ends() const;
  /// The size of the input without its final CR and LF bytes.
  std::uint64_t size_without_line_ends() const { return size - line_ends; }
};

/// Reads `input` to its end keeping at most `keep` bytes; counting stops, and `ended` is
/// false, once `give_up` bytes were read. A read error ends the input as its end does.
StreamRead read_stream(std::istream& input, std::size_t keep, std::uint64_t give_up);

/// Reads at most `size` bytes into `into`: the count read, 0 at the end, below 0 on an error.
using ReadSome = std::function<std::ptrdiff_t(char* into, std::size_t size)>;

/// `read_stream` over a source that is no stream (standard input read without the C++
/// locale a stream builds).
StreamRead read_source(const ReadSome& read, std::size_t keep, std::uint64_t give_up);

/// How much of an unpromised input is read at most before it is refused unread to its end.
inline constexpr std::uint64_t kGiveUpReading = std::uint64_t{1} << 30;

}  // namespace yav::base
