// yav: messaging between Claude Code sessions on one machine.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("yav 1.11.22");
    return 0;
  }
  std::fputs("error: the command line is not available in this build\n", stderr);
  return 2;
}
