#include "platform/console_text.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/backend.h"

namespace yav::platform {
namespace {

// The first failure of standard output, an errno value (0: none yet). Process-wide, as the
// stream itself is: any layer may write to it, and main decides the status at the end.
std::atomic<int> g_standard_output_error{0};

}  // namespace

bool OutputFailure::reader_gone() const {
  return code == EPIPE;
}

std::string OutputFailure::text() const {
  return std::generic_category().message(code);
}

namespace backend {

tl::unexpected<OutputFailure> output_failed(std::FILE* stream, int code) {
  if (code == 0) code = EIO;
  if (stream == stdout) {
    int none = 0;
    g_standard_output_error.compare_exchange_strong(none, code);
  }
  return tl::unexpected(OutputFailure{code});
}

}  // namespace backend

std::optional<OutputFailure> standard_output_failure() {
  (void)flush_text(stdout);
  int code = g_standard_output_error.load();
  // A flush made past flush_text failed too, its reason lost with it.
  if (code == 0 && std::ferror(stdout)) code = EIO;
  if (code == 0) return std::nullopt;
  return OutputFailure{code};
}

}  // namespace yav::platform
