/*
 * Gates extra diagnostics on the QVL_TRACE environment variable, which is read again on every
 * call, and writes each line that gets through, with a line break, to standard error.
 */
#include "base/trace.h"

#include <cstdio>
#include <string>

#include "base/utf8.h"
#include "platform/console_text.h"
#include "platform/system.h"

namespace yav::base {

bool trace_enabled() {
  auto value = platform::get_env("QVL_TRACE");
  return value && !value->empty() && *value != "0" && is_valid_utf8(*value);
}

void trace_line(std::string_view line) {
  if (!trace_enabled()) return;
  std::string out(line);
  out.push_back('\n');
  platform::write_text(stderr, out);
}

}  // namespace yav::base
