/*
 * Reads a source in 64 KiB chunks, keeping a prefix and counting the rest; read_stream adapts an
 * istream's buffer to read_source.
 */
#include "base/stream_read.h"

#include <algorithm>
#include <array>

namespace yav::base {

std::optional<std::string> StreamRead::without_line_ends() const {
  const std::uint64_t wanted = size_without_line_ends();
  // Without an end, or with kept text shorter than the input minus its line ends, no whole text
  // exists.
  if (!ended || wanted > text.size()) return std::nullopt;
  return text.substr(0, static_cast<std::size_t>(wanted));
}

StreamRead read_stream(std::istream& input, std::size_t keep, std::uint64_t give_up) {
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr) return StreamRead{};
  return read_source(
      [buffer](char* into, std::size_t size) -> std::ptrdiff_t {
        return buffer->sgetn(into, static_cast<std::streamsize>(size));
      },
      keep, give_up);
}

StreamRead read_source(const ReadSome& read, std::size_t keep, std::uint64_t give_up) {
  StreamRead out;
  std::array<char, 65536> chunk;
  while (out.size < give_up) {
    // Never asks for more than give_up minus size, so size never exceeds give_up.
    const auto room = std::min<std::uint64_t>(chunk.size(), give_up - out.size);
    const std::ptrdiff_t n = read(chunk.data(), static_cast<std::size_t>(room));
    if (n <= 0) return out;
    const auto got = static_cast<std::size_t>(n);
    if (out.text.size() < keep)
      out.text.append(chunk.data(), std::min(got, keep - out.text.size()));
    out.size += got;
    std::size_t tail = 0;
    while (tail < got && (chunk[got - 1 - tail] == '\n' || chunk[got - 1 - tail] == '\r')) ++tail;
    // A chunk made only of CR and LF extends the run from the previous chunk; any other chunk
    // restarts it: "ab\n" then "\r\n" give 1, then 3.
    out.line_ends = tail == got ? out.line_ends + got : tail;
  }
  // Stopped at the limit: ended only when nothing follows.
  char probe = 0;
  // Reaching give_up exactly at the input's end still counts as ended; a probed byte is not
  // counted.
  out.ended = read(&probe, 1) <= 0;
  return out;
}

}  // namespace yav::base
