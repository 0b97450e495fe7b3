/* The floor for a yav listener: a loopback TCP listener that does only the socket work.
 * Prints "PORT <n>" once, then for every connection accepts it, reads one frame (4-byte
 * big-endian length, payload) and prints the payload as one line. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int read_all(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, (char*)buf + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

int main(void) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(s, 128) != 0 ||
      getsockname(s, (struct sockaddr*)&addr, &len) != 0) {
    perror("floor_listener");
    return 1;
  }
  printf("PORT %d\n", ntohs(addr.sin_port));
  fflush(stdout);
  char* buf = NULL;
  for (;;) {
    int c = accept4(s, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    unsigned char head[4];
    if (read_all(c, head, 4) == 0) {
      uint32_t n = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
      buf = realloc(buf, n + 1);
      if (buf && read_all(c, buf, n) == 0) {
        if (n > 0 && buf[n - 1] == '\n') n--;
        buf[n] = '\0';
        printf("%s\n", buf);
        fflush(stdout);
      }
    }
    close(c);
  }
}
