#include "platform/console_text.h"

namespace yav::platform {

bool write_text(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace yav::platform
