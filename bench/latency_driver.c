/* Times one message from the start of a sender process to its line on a listener's
 * standard output, many times over.
 *
 *   latency_driver <count> pairs <yav> <floor_listener> <floor_client>
 *       both roads at once, one message on each per round (in alternating order), so a load
 *       spike slows both sides of a round alike. Prints the medians of yav and of the floor
 *       (µs), and the median and 95th percentile of the per-round ratios yav/floor.
 *   latency_driver <count> yav <yav>                              yav send -> yav poll alone
 *   latency_driver <count> floor <floor_listener> <floor_client>  the same socket work in C
 *       each prints its median and 95th percentile (µs).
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

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* Starts argv with stdout (and stderr when err_fd is given) on pipes, `input` on stdin. */
static pid_t start(char** argv, int* out_fd, int* err_fd, const char* input) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err_fd) {
      dup2(err[1], 2);
    } else {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
    }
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

/* The lines of one listener's output, with a buffer of its own. */
struct reader {
  int fd;
  size_t have;
  char buf[1 << 16];
};

/* Reads until a line containing `needle` arrives; copies that line to `line` when given. */
static int wait_line(struct reader* r, const char* needle, char* line, size_t line_size) {
  for (;;) {
    char* nl;
    while ((nl = memchr(r->buf, '\n', r->have)) != NULL) {
      *nl = '\0';
      int hit = strstr(r->buf, needle) != NULL;
      if (hit && line) {
        size_t n = strlen(r->buf) < line_size - 1 ? strlen(r->buf) : line_size - 1;
        memcpy(line, r->buf, n);
        line[n] = '\0';
      }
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

/* A listening road: its listener's output, and how to start one sender. */
struct road {
  struct reader out;
  pid_t listener;
  int floor;
  char* sender[5];
  char port[64];
};

static void open_yav(struct road* r, char* yav) {
  struct reader err = {0};
  char* argv[] = {yav, "poll", "bench", "listen", NULL};
  r->listener = start(argv, &r->out.fd, &err.fd, NULL);
  /* The readiness line comes on standard error. */
  if (wait_line(&err, "READY:bench", NULL, 0) != 0) exit(1);
  r->floor = 0;
  r->sender[0] = yav;
  r->sender[1] = "send";
  r->sender[2] = "bench";
  r->sender[3] = "driver";
  r->sender[4] = NULL;
}

static void open_floor(struct road* r, char* listener, char* client) {
  char* argv[] = {listener, NULL};
  r->listener = start(argv, &r->out.fd, NULL, NULL);
  char line[64];
  if (wait_line(&r->out, "PORT ", line, sizeof line) != 0) exit(1);
  memcpy(r->port, line + 5, sizeof line - 5);
  r->floor = 1;
  r->sender[0] = client;
  r->sender[1] = r->port;
  r->sender[2] = NULL;
}

/* Message number `i` on road `r`, from the start of its sender to its line, in µs. */
static double one_message(struct road* r, int i) {
  char body[64], needle[64];
  snprintf(body, sizeof body, "lat-%d\n", i);
  /* yav's EVENT line closes the body with '<'; the floor prints the body alone */
  snprintf(needle, sizeof needle, r->floor ? "lat-%d" : "lat-%d<", i);
  double t0 = now_us();
  pid_t sender = start(r->sender, NULL, NULL, body);
  if (wait_line(&r->out, needle, NULL, 0) != 0) exit(1);
  double t = now_us() - t0;
  int status;
  waitpid(sender, &status, 0);
  return t;
}

static void close_road(struct road* r) {
  kill(r->listener, SIGTERM);
  waitpid(r->listener, NULL, 0);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: latency_driver <count> pairs <yav> <floor_listener> <floor_client>\n"
            "       latency_driver <count> yav <yav>\n"
            "       latency_driver <count> floor <floor_listener> <floor_client>\n");
    return 2;
  }
  int count = atoi(argv[1]);
  if (count < 1) return 2;
  double* a = calloc((size_t)count, sizeof *a);
  double* b = calloc((size_t)count, sizeof *b);
  double* ratio = calloc((size_t)count, sizeof *ratio);
  static struct road yav, floor_road;
  if (strcmp(argv[2], "pairs") == 0 && argc >= 6) {
    open_yav(&yav, argv[3]);
    open_floor(&floor_road, argv[4], argv[5]);
    one_message(&yav, -1); /* warm the page cache for both */
    one_message(&floor_road, -1);
    for (int i = 0; i < count; i++) {
      if (i % 2 == 0) {
        a[i] = one_message(&yav, i);
        b[i] = one_message(&floor_road, i);
      } else {
        b[i] = one_message(&floor_road, i);
        a[i] = one_message(&yav, i);
      }
      ratio[i] = a[i] / b[i];
    }
    close_road(&yav);
    close_road(&floor_road);
    double ma = median(a, count), mb = median(b, count), mr = median(ratio, count);
    printf("%.0f %.0f %.2f %.2f\n", ma, mb, mr, p95(ratio, count));
    return 0;
  }
  struct road* r = &yav;
  if (strcmp(argv[2], "yav") == 0) {
    open_yav(r, argv[3]);
  } else if (strcmp(argv[2], "floor") == 0 && argc >= 5) {
    open_floor(r, argv[3], argv[4]);
  } else {
    return 2;
  }
  for (int i = 0; i < count; i++) a[i] = one_message(r, i);
  close_road(r);
  double m = median(a, count);
  printf("%.0f %.0f\n", m, p95(a, count));
  return 0;
}
