/* Times two programs against each other, interleaved: each round starts A and B once (in
 * alternating order), each with standard input from a file and its output discarded, and
 * times each from before the fork to after its end. Prints the median of A, the median of B
 * (µs), and the median and 95th percentile of the per-round ratios A/B. On a shared machine
 * a load spike then slows both sides of a round alike, and the ratio stays readable.
 *
 *   start_pairs <rounds> <stdin file> <A program> [args...] -- <B program> [args...]
 *
 * With START_PAIRS_BEFORE_A set, that shell command runs (untimed) before each run of A, to
 * set up what A is to find (a waiting message that A then takes).
 */
#define _GNU_SOURCE
#include <fcntl.h>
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

/* One run of argv; its time in µs. A failed run ends the driver: a broken setup must not be
 * timed as a fast one. */
static double run(char** argv, const char* input, const char* before) {
  if (before && system(before) != 0) {
    fprintf(stderr, "start_pairs: the command before %s failed\n", argv[0]);
    exit(1);
  }
  double t0 = now_us();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input, O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) _exit(126);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double t = now_us() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "start_pairs: %s ended with status %d\n", argv[0],
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    exit(1);
  }
  return t;
}

int main(int argc, char** argv) {
  int split = 0;
  for (int i = 4; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) split = i;
  }
  if (argc < 6 || split == 0 || split + 1 >= argc) {
    fprintf(stderr, "usage: start_pairs <rounds> <stdin file> <A> [args...] -- <B> [args...]\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  if (rounds < 1) return 2;
  const char* input = argv[2];
  char** a = argv + 3;
  argv[split] = NULL;
  char** b = argv + split + 1;
  double* ta = calloc((size_t)rounds, sizeof *ta);
  double* tb = calloc((size_t)rounds, sizeof *tb);
  double* ratio = calloc((size_t)rounds, sizeof *ratio);
  const char* before = getenv("START_PAIRS_BEFORE_A");
  run(a, input, before); /* warm the page cache for both */
  run(b, input, NULL);
  for (int i = 0; i < rounds; i++) {
    if (i % 2 == 0) {
      ta[i] = run(a, input, before);
      tb[i] = run(b, input, NULL);
    } else {
      tb[i] = run(b, input, NULL);
      ta[i] = run(a, input, before);
    }
    ratio[i] = ta[i] / tb[i];
  }
  double ma = median(ta, rounds), mb = median(tb, rounds), mr = median(ratio, rounds);
  printf("%.0f %.0f %.2f %.2f\n", ma, mb, mr, p95(ratio, rounds));
  return 0;
}
