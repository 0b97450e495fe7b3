#include "base/terminal.h"

#include <cstdio>

#include "base/utf8.h"
#include "platform/console_text.h"

namespace yav::base {

std::string strip_ansi(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
             static_cast<unsigned char>(text[i]) <= 0x3F) {
        ++i;
      }
      // A final byte ends the sequence and goes with it; any other byte is ordinary text.
      if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x40 &&
          static_cast<unsigned char>(text[i]) <= 0x7E) {
        ++i;
      }
      continue;
    }
    kept.push_back(text[i]);
    ++i;
  }
  return decode_lossy(kept);
}

std::string strip_controls(std::string_view text) {
  const std::string plain = strip_ansi(text);
  std::string kept;
  kept.reserve(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const auto c = static_cast<unsigned char>(plain[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) continue;
    // C1 controls are U+0080 to U+009F, C2 80 to C2 9F in UTF-8 (the text is valid by now).
    if (c == 0xC2 && i + 1 < plain.size() && static_cast<unsigned char>(plain[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    kept.push_back(plain[i]);
  }
  return kept;
}

void yav_status(std::string_view line) {
  std::string out = "\x1b[36m";
  out.append(line).append("\x1b[0m\n");
  platform::write_text(stderr, out);
  std::fflush(stderr);
}

}  // namespace yav::base
