#!/usr/bin/env bash
# Whole-process measures of the messaging road, recorded in bench/README.md:
#   1. latency from starting `yav send` to its EVENT line on a listening `yav poll`, against a
#      floor of a C client and listener doing only the socket work (spawn, connect, one frame;
#      accept, read, print one line), interleaved message by message in one run;
#   2. the start of `yav --version` against a static C program that exits at once,
#      interleaved;
#   3. throughput and loss: 64 senders x 50 numbered messages to one listener;
#   4. the idle listener's CPU time and peak resident memory.
# Usage: bench/e2e_latency.sh
#   LATENCY_COUNT=200 REPEATS=3 SENDERS=64 PER_SENDER=50 IDLE_SECONDS=30 (SENDERS=0 or
#   IDLE_SECONDS=0 skip those parts); YAV=<path> measures that executable instead of
#   building this tree's (for a before-and-after comparison).
set -euo pipefail
cd "$(dirname "$0")/.."
count=${LATENCY_COUNT:-200}
senders=${SENDERS:-64}
per_sender=${PER_SENDER:-50}
idle_seconds=${IDLE_SECONDS:-30}
source bench/common.sh

wait_for() {  # file pattern seconds
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: no '$2' in $1" >&2
  exit 1
}

echo "== latency: $count rounds x $repeats runs, start of the sender to the line on the listener"
echo "   columns: yav median (µs), C floor median (µs), median of yav/floor, 95th percentile"
repeat_runs "send -> EVENT line" "$work/latency_driver" "$count" pairs "$yav" \
  "$work/floor_listener" "$work/floor_client"
echo
echo "== start: yav --version against a static C no-op, $count rounds x $repeats runs"
echo "   columns: yav median (µs), no-op median (µs), median of yav/no-op, 95th percentile"
repeat_runs "yav --version" "$work/start_pairs" "$count" /dev/null "$yav" --version -- \
  "$work/floor_noop"

total=$((senders * per_sender))
if ((senders > 0)); then
echo
echo "== throughput: $senders senders x $per_sender numbered messages"
"$yav" poll tp >"$work/tp.out" 2>"$work/tp.err" &
pids+=($!)
wait_for "$work/tp.err" "READY:tp" 10
start=$(date +%s%N)
for ((s = 0; s < senders; s++)); do
  (
    for ((i = 0; i < per_sender; i++)); do
      echo "n=$((s * per_sender + i))" | "$yav" send tp "s$s" || echo "FAILED"
    done >"$work/sender-$s.log" 2>&1
  ) &
done
wait_senders() {
  local pid
  for pid in $(jobs -p); do
    [[ " ${pids[*]} " == *" $pid "* ]] || wait "$pid"
  done
}
wait_senders
for ((i = 0; i < 1200; i++)); do
  [ "$(grep -c 'n=' "$work/tp.out" || true)" -ge "$total" ] && break
  sleep 0.05
done
end=$(date +%s%N)
printed=$(grep -o 'n=[0-9]*' "$work/tp.out" | sort | uniq | wc -l)
lines=$(grep -c 'n=' "$work/tp.out" || true)
spooled=$(cat "$work"/sender-*.log | grep -c '^SPOOLED' || true)
failed=$(cat "$work"/sender-*.log | grep -vc -e '^DELIVERED' -e '^SPOOLED' || true)
awk -v n="$total" -v ns="$((end - start))" -v printed="$printed" -v lines="$lines" \
  -v spooled="$spooled" -v failed="$failed" 'BEGIN {
    printf "messages %d, printed exactly once %d (lines %d, lost %d), through the spool %d, failed sends %d\n",
      n, printed, lines, n - printed, spooled, failed
    printf "%.0f messages/s (%.2f s from the first send to the last line)\n", n / (ns / 1e9), ns / 1e9
  }'
fi

((idle_seconds > 0)) || exit 0
echo
echo "== idle listener: $idle_seconds s"
"$yav" poll idle >/dev/null 2>"$work/idle.err" &
idle=$!
pids+=("$idle")
wait_for "$work/idle.err" "READY:idle" 10
ticks() { awk '{ print $14 + $15 }' "/proc/$idle/stat"; }
before=$(ticks)
sleep "$idle_seconds"
after=$(ticks)
hz=$(getconf CLK_TCK)
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$idle/status")
awk -v t="$((after - before))" -v hz="$hz" -v s="$idle_seconds" -v hwm="$hwm" 'BEGIN {
  printf "CPU time %.0f ms over %d s (%.3f%% of one core), peak resident memory %.1f MiB\n",
    t * 1000 / hz, s, t * 100 / hz / s, hwm / 1024
}'
