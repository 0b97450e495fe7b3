# Shared by the whole-process benchmarks (sourced, from the repository's root): the yav to
# measure, a temporary home with the C floors built in it, and the medians over runs.
#   YAV=<path> measures that executable instead of building this tree's (before and after).
#   REPEATS=3 runs of each interleaved measure.
repeats=${REPEATS:-3}
. bench/yav_under_test.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/yav-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for tool in latency_driver start_pairs; do
  cc -O2 -o "$work/$tool" "bench/$tool.c"
done
# The floors are static, as `yav` is: the loader's work is no part of what they measure.
for tool in floor_listener floor_client floor_noop floor_stdin; do
  cc -O2 -static -o "$work/$tool" "bench/$tool.c"
done
export QVL_HOME="$work/home" HOME="$work" CLAUDE_CONFIG_DIR="$work/claude"
unset YAV_SESSION_ID YAV_UNDER_WRAPPER YAV_HANDOFF_CHILD QVL_TRACE CLAUDE_ENV_FILE
unset CLAUDE_PLUGIN_ROOT
cd "$work"

# Runs a measure REPEATS times; prints each run's line, then the median of every column.
repeat_runs() {  # label command...
  local label=$1 i
  shift
  for ((i = 0; i < repeats; i++)); do "$@"; done | awk -v label="$label" '
    { print; fflush(); for (c = 1; c <= NF; c++) v[c, NR] = $c; cols = NF; rows = NR }
    END {
      printf "%s, median of %d runs:", label, rows
      for (c = 1; c <= cols; c++) {
        for (r = 1; r <= rows; r++) {  # insertion sort: a handful of runs
          x = v[c, r] + 0
          for (k = r - 1; k >= 1 && a[k] > x; k--) a[k + 1] = a[k]
          a[k + 1] = x
        }
        printf " %s", (rows % 2) ? a[(rows + 1) / 2] : (a[rows / 2] + a[rows / 2 + 1]) / 2
      }
      printf "\n"
    }'
}
