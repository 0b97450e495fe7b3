/* Order statistics of the timing drivers: each sorts its samples in place. */
#ifndef YAV_BENCH_STATS_H
#define YAV_BENCH_STATS_H

#include <stdlib.h>

static inline int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static inline double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static inline double p95(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  int i = (n * 95 + 99) / 100 - 1;
  return v[i < 0 ? 0 : i];
}

#endif
