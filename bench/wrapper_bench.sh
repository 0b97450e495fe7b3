#!/usr/bin/env bash
# Whole-process measures of the Psyche wrapper, recorded in bench/README.md, with the fake
# `claude` of tests/fakes answering every turn at once:
#   1. the wrapper's own time per message: from the message reaching its inner poll to the
#      start of the Claude turn, plus from the turn's end to the REPLY line at the sender;
#   2. an idle wrapper (no message) over IDLE_SECONDS: its CPU time and peak resident memory,
#      and those of the inner poll it waits on.
# Usage: bench/wrapper_bench.sh
#   MESSAGE_COUNT=100 GAP_MS=300 REPEATS=3 IDLE_SECONDS=60 (IDLE_SECONDS=0 skips the idle part);
#   YAV=<path> measures that executable instead of building this tree's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
count=${MESSAGE_COUNT:-100}
gap_ms=${GAP_MS:-300}
idle_seconds=${IDLE_SECONDS:-60}
source bench/common.sh
build_dir=$(cd "$root" && cd "$build" && pwd)
cmake --build "$build_dir" --target claude >/dev/null
cc -O2 -o "$work/wrapper_driver" "$root/bench/wrapper_driver.c"
mkdir -p "$work/bin"
ln -s "$build_dir/fakes/claude" "$work/bin/claude"
export PATH="$work/bin:$PATH"
export FAKE_CLAUDE_LOG="$work/claude-calls.jsonl" FAKE_CLAUDE_RULES="$work/rules.json"
echo '[{"reply":"[[REPLY]]pong[[/REPLY]]"}]' >"$FAKE_CLAUDE_RULES"

wait_for() {  # file pattern seconds
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: no '$2' in $1" >&2
  exit 1
}

# A wrapper's inner poll outlives a killed wrapper: both are ended by pid.
wrappers=()
stop_wrappers() {
  local w c
  for w in "${wrappers[@]}"; do
    for c in $(cat "/proc/$w/task/$w/children" 2>/dev/null); do
    for g in $(cat "/proc/$c/task/$c/children" 2>/dev/null); do kill "$g" 2>/dev/null || true; done
    kill "$c" 2>/dev/null || true
  done
    kill "$w" 2>/dev/null || true
  done
}
trap 'stop_wrappers; cleanup' EXIT

# A Self listening as `yav poll <id> listen --live`, its Psyche perch ready, and its wrapper
# (the pulse period `live start` gives, 1200 s); sets $wrapper.
start_pair() {  # id
  local id=$1
  "$yav" poll "$id" listen --live >/dev/null 2>"$work/$id-self.err" &
  pids+=($!)
  wait_for "$work/$id-self.err" "READY:$id" 10
  mkdir -p "$QVL_HOME/yavery/$id/nested/$id-psyche"
  : >"$QVL_HOME/yavery/$id/nested/$id-psyche/ready"
  "$yav" _psyche-wrapper "$id" 1200 1 "$id-psyche-1-00-00" 0 >/dev/null 2>&1 &
  wrapper=$!
  wrappers+=("$wrapper")
  wait_for "$QVL_HOME/logs_latest/psyche-wrapper-$id.log" "poll iteration 1 starting" 20
}

start_pair alice
echo "== per message: $count messages x $repeats runs, one at a time, $gap_ms ms apart"
echo "   columns (µs): in = the EVENT line at the inner poll to the fake's start,"
echo "   out = the fake's end to the REPLY line at the sender, in+out, its 95th percentile,"
echo "   the sender's start to the REPLY line; then how many sends were spooled"
repeat_runs "wrapper per message" "$work/wrapper_driver" "$count" "$gap_ms" "$yav" \
  "$FAKE_CLAUDE_LOG"
awk '/^VmHWM/ { printf "peak resident memory of the wrapper after the runs: %.1f MiB\n", $2 / 1024 }' \
  "/proc/$wrapper/status"
echo
echo "== the inner poll's share of 'in': a one-shot poll from the sender's exit to its own exit"
echo "   columns (µs): median, 95th percentile"
repeat_runs "one-shot poll exit" "$work/wrapper_driver" once 30 "$yav"
echo
echo "== what the store work after each turn is made of: one \`git worktree prune\` in the seed"
echo "   against a static C no-op, 50 rounds; columns: git median (µs), no-op median (µs), ..."
"$work/start_pairs" 50 /dev/null "$(command -v git)" -C "$QVL_HOME/psyches/tracked/seed" worktree \
  prune -- "$work/floor_noop"

((idle_seconds > 0)) || exit 0
echo
echo "== idle wrapper: $idle_seconds s"
start_pair idle
# The inner poll: the wrapper's grandchild (its spawner forks twice).
poll=
for ((i = 0; i < 200 && ${#poll} == 0; i++)); do
  sleep 0.05
  for c in $(cat "/proc/$wrapper/task/$wrapper/children"); do
    for g in $(cat "/proc/$c/task/$c/children" 2>/dev/null) $c; do
      grep -qa "poll" "/proc/$g/cmdline" 2>/dev/null && poll=$g && break
    done
  done
done
sleep 1
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
w0=$(ticks "$wrapper")
p0=$(ticks "$poll")
sleep "$idle_seconds"
w1=$(ticks "$wrapper")
p1=$(ticks "$poll")
hz=$(getconf CLK_TCK)
report() {  # name pid ticks
  local hwm
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$2/status")
  awk -v name="$1" -v t="$3" -v hz="$hz" -v s="$idle_seconds" -v hwm="$hwm" 'BEGIN {
    printf "%s: CPU time %.0f ms over %d s (%.3f%% of one core), peak resident memory %.1f MiB\n",
      name, t * 1000 / hz, s, t * 100 / hz / s, hwm / 1024
  }'
}
report wrapper "$wrapper" $((w1 - w0))
report "its inner poll" "$poll" $((p1 - p0))
