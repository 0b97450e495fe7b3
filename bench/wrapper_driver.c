/* The Psyche wrapper's own time per message, beside a running wrapper whose `claude` is the
 * fake that answers at once (it logs the start and end of every call, in ns since the epoch).
 *
 *   wrapper_driver <count> <gap ms> <yav> <fake claude log>
 *   wrapper_driver once <count> <yav>
 *
 * Starts `yav poll bob listen`, then <count> times, one after another: `yav send alice-psyche
 * bob` with a numbered body, waits for the sender (DELIVERED: the message reached the
 * wrapper's inner poll), and for the REPLY line on bob's output; then reads the fake's record
 * of that turn. Per message:
 *   in   = the fake's start - the sender's exit   (the EVENT line to the Claude turn)
 *   out  = the REPLY line at bob - the fake's end (the turn's end to the REPLY delivered)
 * Waits <gap ms> between messages, so that each one meets a listening inner poll (a message
 * that finds none is spooled and counted). Prints the medians (µs) of in, out, in+out, the
 * 95th percentile of in+out, the median from the sender's start to the REPLY line, and the
 * number of spooled sends.
 *
 * `once` times the inner poll's share of `in` alone: a one-shot `yav poll carol listen --once`
 * from the sender's exit (DELIVERED) to the poll's exit, <count> times; prints the median and
 * 95th percentile (µs).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "stats.h"

/* Wall clock, as the fake logs it. */
static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static pid_t start(char** argv, int* out_fd, int* err_fd, const char* input) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (input) {
    ssize_t w = write(in[1], input, strlen(input));
    (void)w;
  }
  close(in[1]);
  if (out_fd) *out_fd = out[0]; else close(out[0]);
  if (err_fd) *err_fd = err[0]; else close(err[0]);
  return pid;
}

struct reader {
  int fd;
  size_t have;
  char buf[1 << 16];
};

static int wait_line(struct reader* r, const char* needle) {
  for (;;) {
    char* nl;
    while ((nl = memchr(r->buf, '\n', r->have)) != NULL) {
      *nl = '\0';
      int hit = strstr(r->buf, needle) != NULL;
      size_t used = (size_t)(nl - r->buf) + 1;
      memmove(r->buf, r->buf + used, r->have - used);
      r->have -= used;
      if (hit) return 0;
    }
    ssize_t got = read(r->fd, r->buf + r->have, sizeof r->buf - r->have);
    if (got <= 0) return -1;
    r->have += (size_t)got;
  }
}

/* The start and end of the last call in the fake's log. */
static int last_call(const char* log, double* start_ns, double* end_ns) {
  FILE* f = fopen(log, "r");
  if (!f) return -1;
  static char line[1 << 20];
  static char last[1 << 20];
  last[0] = '\0';
  while (fgets(line, sizeof line, f)) memcpy(last, line, strlen(line) + 1);
  fclose(f);
  const char* s = strstr(last, "\"start_ns\":");
  const char* e = strstr(last, "\"end_ns\":");
  if (!s || !e) return -1;
  *start_ns = strtod(s + 11, NULL);
  *end_ns = strtod(e + 9, NULL);
  return 0;
}

static int once(int count, char* yav) {
  double* t = calloc((size_t)count, sizeof *t);
  char* listen[] = {yav, "poll", "carol", "listen", "--once", NULL};
  char* send[] = {yav, "send", "carol", "dave", NULL};
  for (int i = 0; i < count; i++) {
    static struct reader out, err;
    out.have = err.have = 0;
    pid_t poll = start(listen, &out.fd, &err.fd, NULL);
    if (wait_line(&err, "READY:carol") != 0) return 1;
    int sender_out;
    pid_t sender = start(send, &sender_out, NULL, "once\n");
    char answer[256] = {0};
    ssize_t n = read(sender_out, answer, sizeof answer - 1);
    (void)n;
    close(sender_out);
    waitpid(sender, NULL, 0);
    double sent = now_ns();
    waitpid(poll, NULL, 0);
    t[i] = (now_ns() - sent) / 1e3;
    close(out.fd);
    close(err.fd);
    if (strncmp(answer, "DELIVERED", 9) != 0) return 1;
  }
  printf("%.0f %.0f\n", median(t, count), p95(t, count));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "once") == 0) return once(atoi(argv[2]), argv[3]);
  if (argc != 5) {
    fprintf(stderr, "usage: wrapper_driver <count> <gap ms> <yav> <fake claude log>\n");
    return 2;
  }
  int count = atoi(argv[1]);
  int gap_ms = atoi(argv[2]);
  char* yav = argv[3];
  const char* log = argv[4];
  if (count < 1) return 2;
  double* in = calloc((size_t)count, sizeof *in);
  double* out = calloc((size_t)count, sizeof *out);
  double* sum = calloc((size_t)count, sizeof *sum);
  double* total = calloc((size_t)count, sizeof *total);

  static struct reader bob, bob_err;
  char* listen[] = {yav, "poll", "bob", "listen", NULL};
  pid_t listener = start(listen, &bob.fd, &bob_err.fd, NULL);
  if (wait_line(&bob_err, "READY:bob") != 0) return 1;

  int spooled = 0;
  char* send[] = {yav, "send", "alice-psyche", "bob", NULL};
  for (int i = -1; i < count; i++) { /* -1: the first turn warms the page cache */
    char body[64];
    snprintf(body, sizeof body, "ping-%d\n", i);
    int sender_out;
    double t0 = now_ns();
    pid_t sender = start(send, &sender_out, NULL, body);
    char answer[256] = {0};
    ssize_t n = read(sender_out, answer, sizeof answer - 1);
    (void)n;
    close(sender_out);
    waitpid(sender, NULL, 0);
    double sent = now_ns();
    if (i >= 0 && strncmp(answer, "DELIVERED", 9) != 0) spooled++;
    if (wait_line(&bob, "pong") != 0) return 1;
    double replied = now_ns();
    double s, e;
    if (last_call(log, &s, &e) != 0) return 1;
    if (i >= 0) {
      in[i] = (s - sent) / 1e3;
      out[i] = (replied - e) / 1e3;
      sum[i] = in[i] + out[i];
      total[i] = (replied - t0) / 1e3;
    }
    usleep((useconds_t)gap_ms * 1000);
  }
  kill(listener, SIGTERM);
  waitpid(listener, NULL, 0);
  double m_in = median(in, count), m_out = median(out, count);
  double m_sum = median(sum, count), p_sum = p95(sum, count);
  printf("%.0f %.0f %.0f %.0f %.0f %d\n", m_in, m_out, m_sum, p_sum, median(total, count),
         spooled);
  return 0;
}
