/* The floor for a hook: a static C program that reads its standard input to the end and
 * exits. */
#include <unistd.h>

int main(void) {
  char buf[65536];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
