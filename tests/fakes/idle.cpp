// Waits until it is ended, whatever its arguments: a stand-in for a process that must only be
// seen running with a given command line and environment. With YAV_IDLE_IGNORE_TERM set it
// ignores SIGTERM, so that only a forced end stops it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

int main() {
  if (std::getenv("YAV_IDLE_IGNORE_TERM") != nullptr) std::signal(SIGTERM, SIG_IGN);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
