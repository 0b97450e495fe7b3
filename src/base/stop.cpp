/*
 * Ends the process with a message on standard error, with an exit status that hook handlers may
 * change beforehand.
 */
#include "base/stop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console_text.h"

namespace yav::base {

namespace {
std::atomic<int> g_exit_status{1};
}  // namespace

void set_stop_exit_status(int status) {
  g_exit_status.store(status);
}

void stop(std::string_view message, std::string_view reason) {
  std::string line;
  line.append(message).append(": ").append(reason).push_back('\n');
  // Standard output is flushed first, so earlier output appears before the stop line.
  std::fflush(stdout);
  platform::write_text(stderr, line);
  std::fflush(stderr);
  std::exit(g_exit_status.load());
}

}  // namespace yav::base
