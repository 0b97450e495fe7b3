/* Times one message from the start of a sender process to its line on a listener's
 * standard output, many times over, and prints the median and the 95th percentile.
 *
 *   latency_driver <count> yav <yav>                          yav send -> yav poll
 *   latency_driver <count> floor <floor_listener> <floor_client>  the same socket work in C
 *   latency_driver <count> spawn <program> [args...]          start and end of a process alone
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

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* Starts argv with stdout (and stderr when err_fd is given) on pipes. */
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

static char buf[1 << 20];
static size_t have;

/* Reads from fd until a line containing `needle` arrives; returns 0 when found and copies
 * the line to `line` when given. */
static int wait_line(int fd, const char* needle, char* line, size_t line_size) {
  for (;;) {
    char* nl;
    while ((nl = memchr(buf, '\n', have)) != NULL) {
      *nl = '\0';
      int hit = strstr(buf, needle) != NULL;
      if (hit && line && line_size > 0) {
        size_t n = strlen(buf) < line_size - 1 ? strlen(buf) : line_size - 1;
        memcpy(line, buf, n);
        line[n] = '\0';
      }
      size_t used = (size_t)(nl - buf) + 1;
      memmove(buf, buf + used, have - used);
      have -= used;
      if (hit) return 0;
    }
    ssize_t r = read(fd, buf + have, sizeof buf - have);
    if (r <= 0) return -1;
    have += (size_t)r;
  }
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: latency_driver <count> yav <yav> | <count> floor <listener> <client>\n");
    return 2;
  }
  int count = atoi(argv[1]);
  double* samples = calloc((size_t)count, sizeof *samples);
  if (strcmp(argv[2], "spawn") == 0) {
    for (int i = 0; i < count; i++) {
      double t0 = now_us();
      pid_t pid = start(argv + 3, NULL, NULL, NULL);
      waitpid(pid, NULL, 0);
      samples[i] = now_us() - t0;
    }
    qsort(samples, (size_t)count, sizeof *samples, cmp);
    int p95 = (count * 95 + 99) / 100 - 1;
    printf("%.0f %.0f\n", samples[count / 2], samples[p95 < 0 ? 0 : p95]);
    return 0;
  }
  int floor_mode = strcmp(argv[2], "floor") == 0;
  int out_fd, err_fd;
  pid_t listener;
  char port[64] = "";
  if (floor_mode) {
    char* largv[] = {argv[3], NULL};
    listener = start(largv, &out_fd, NULL, NULL);
    char line[64];
    if (wait_line(out_fd, "PORT ", line, sizeof line) != 0) return 1;
    snprintf(port, sizeof port, "%s", line + 5);
  } else {
    char* largv[] = {argv[3], "poll", "bench", "listen", NULL};
    listener = start(largv, &out_fd, &err_fd, NULL);
    /* The readiness line comes on standard error; nothing is on standard output yet. */
    if (wait_line(err_fd, "READY:bench", NULL, 0) != 0) return 1;
    have = 0;
  }
  for (int i = 0; i < count; i++) {
    char body[64], needle[64];
    snprintf(body, sizeof body, "lat-%d\n", i);
    snprintf(needle, sizeof needle, "lat-%d<", i);
    if (floor_mode) snprintf(needle, sizeof needle, "lat-%d", i);
    double t0 = now_us();
    pid_t client;
    if (floor_mode) {
      char* cargv[] = {argv[4], port, NULL};
      client = start(cargv, NULL, NULL, body);
    } else {
      char* cargv[] = {argv[3], "send", "bench", "driver", NULL};
      client = start(cargv, NULL, NULL, body);
    }
    if (wait_line(out_fd, needle, NULL, 0) != 0) return 1;
    samples[i] = now_us() - t0;
    int status;
    waitpid(client, &status, 0);
  }
  kill(listener, SIGTERM);
  waitpid(listener, NULL, 0);
  qsort(samples, (size_t)count, sizeof *samples, cmp);
  int p95 = (count * 95 + 99) / 100 - 1;
  printf("%.0f %.0f\n", samples[count / 2], samples[p95 < 0 ? 0 : p95]);
  return 0;
}
