// Waits until a signal ends it, whatever its arguments: a stand-in for a process that must
// only be seen running with a given command line and environment.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
