#!/usr/bin/env bash
# Whole-process measures of the messaging road, recorded in bench/README.md:
#   1. latency from starting `yav send` to its EVENT line on a listening `yav poll`, against a
#      floor of a C client and listener doing only the socket work (spawn, connect, one frame;
#      accept, read, print one line);
#   2. throughput and loss: 64 senders x 50 numbered messages to one listener;
#   3. the idle listener's CPU time and peak resident memory.
# Usage: bench/e2e_latency.sh  (LATENCY_COUNT=200 SENDERS=64 PER_SENDER=50 IDLE_SECONDS=30)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${LATENCY_COUNT:-200}
senders=${SENDERS:-64}
per_sender=${PER_SENDER:-50}
idle_seconds=${IDLE_SECONDS:-30}
build=${YAV_BUILD_DIR:-build}

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target yav >/dev/null
yav="$(cd "$build" && pwd)/yav"

work=$(mktemp -d "${TMPDIR:-/tmp}/yav-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for tool in floor_listener floor_client latency_driver; do
  cc -O2 -o "$work/$tool" "bench/$tool.c"
done
export QVL_HOME="$work/home" HOME="$work" CLAUDE_CONFIG_DIR="$work/claude"
unset YAV_SESSION_ID YAV_UNDER_WRAPPER YAV_HANDOFF_CHILD QVL_TRACE
cd "$work"

wait_for() {  # file pattern seconds
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: no '$2' in $1" >&2
  exit 1
}

echo "== latency: $count messages, start of the sender to the line on the listener (µs)"
read -r yav_median yav_p95 < <("$work/latency_driver" "$count" yav "$yav")
read -r floor_median floor_p95 < <("$work/latency_driver" "$count" floor \
  "$work/floor_listener" "$work/floor_client")
printf '%-22s median %6s  p95 %6s\n' "yav send -> yav poll" "$yav_median" "$yav_p95"
printf '%-22s median %6s  p95 %6s\n' "C floor" "$floor_median" "$floor_p95"
awk -v a="$yav_median" -v b="$floor_median" -v c="$yav_p95" -v d="$floor_p95" \
  'BEGIN { printf "ratio                  median %6.2f  p95 %6.2f\n", a / b, c / d }'
# Where the difference lies: starting the two programs alone, with no socket work.
read -r start_yav start_yav95 < <("$work/latency_driver" "$count" spawn "$yav" --version)
read -r start_floor start_floor95 < <("$work/latency_driver" "$count" spawn "$work/floor_client")
printf '%-22s median %6s  p95 %6s\n' "start: yav --version" "$start_yav" "$start_yav95"
printf '%-22s median %6s  p95 %6s\n' "start: C client alone" "$start_floor" "$start_floor95"

total=$((senders * per_sender))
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
