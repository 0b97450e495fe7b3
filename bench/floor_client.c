/* The floor for `yav send`: reads the body from standard input, connects to 127.0.0.1:<port>
 * and writes one frame (4-byte big-endian length, body and a line feed). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_client <port> < body\n");
    return 2;
  }
  char body[65536];
  size_t n = fread(body, 1, sizeof body - 1, stdin);
  while (n > 0 && body[n - 1] == '\n') n--;
  body[n++] = '\n';
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("floor_client");
    return 1;
  }
  unsigned char frame[4 + sizeof body];
  frame[0] = (unsigned char)(n >> 24);
  frame[1] = (unsigned char)(n >> 16);
  frame[2] = (unsigned char)(n >> 8);
  frame[3] = (unsigned char)n;
  for (size_t i = 0; i < n; i++) frame[4 + i] = (unsigned char)body[i];
  size_t total = 4 + n, sent = 0;
  while (sent < total) {
    ssize_t w = send(s, frame + sent, total - sent, MSG_NOSIGNAL);
    if (w <= 0) return 1;
    sent += (size_t)w;
  }
  close(s);
  return 0;
}
