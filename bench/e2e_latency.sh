#!/usr/bin/env bash
# Whole-process measures of the messaging road, recorded in bench/README.md:
#   1. latency from starting `yav send` to its EVENT line on a listening `yav poll`, against a
#      floor of a C client and listener doing only the socket work (spawn, connect, one frame;
#      accept, read, print one line), interleaved message by message in one run;
#   2. the start of `yav --version` against a static C program that exits at once,
#      interleaved;
#   3. throughput and loss: 64 senders x 50 numbered messages to one listener, against 1
#      sender x 50 (the small case);
#   4. the idle listener's CPU time and peak resident memory, over an empty spool and over
#      one holding DEFERRED_ROWS deferred rows (left to the hooks; needs the sqlite3 shell).
# Usage: bench/e2e_latency.sh
#   LATENCY_COUNT=200 REPEATS=3 SENDERS=64 PER_SENDER=50 IDLE_SECONDS=30 DEFERRED_ROWS=100000
#   (SENDERS=0 or
#   IDLE_SECONDS=0 skip those parts); YAV=<path> measures that executable instead of
#   building this tree's (for a before-and-after comparison).
set -euo pipefail
cd "$(dirname "$0")/.."
count=${LATENCY_COUNT:-200}
senders=${SENDERS:-64}
per_sender=${PER_SENDER:-50}
idle_seconds=${IDLE_SECONDS:-30}
deferred_rows=${DEFERRED_ROWS:-100000}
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

wait_senders() {
  local pid
  for pid in $(jobs -p); do
    [[ " ${pids[*]} " == *" $pid "* ]] || wait "$pid"
  done
}
# throughput <senders> <id>: that many shell loops sending PER_SENDER numbered messages each to
# one fresh listener; prints the line of figures and leaves the wall time in $work/<id>.ns.
throughput() {
  local n_senders=$1 id=$2 s i start end total=$(($1 * per_sender))
  "$yav" poll "$id" >"$work/$id.out" 2>"$work/$id.err" &
  pids+=($!)
  wait_for "$work/$id.err" "READY:$id" 10
  start=$(date +%s%N)
  for ((s = 0; s < n_senders; s++)); do
    (
      for ((i = 0; i < per_sender; i++)); do
        echo "n=$((s * per_sender + i))" | "$yav" send "$id" "s$s" || echo "FAILED"
      done >"$work/$id-sender-$s.log" 2>&1
    ) &
  done
  wait_senders
  for ((i = 0; i < 1200; i++)); do
    [ "$(grep -c 'n=' "$work/$id.out" || true)" -ge "$total" ] && break
    sleep 0.05
  done
  end=$(date +%s%N)
  echo $((end - start)) >"$work/$id.ns"
  local printed lines spooled failed
  printed=$(grep -o 'n=[0-9]*' "$work/$id.out" | sort | uniq | wc -l)
  lines=$(grep -c 'n=' "$work/$id.out" || true)
  spooled=$(cat "$work/$id"-sender-*.log | grep -c '^SPOOLED' || true)
  failed=$(cat "$work/$id"-sender-*.log | grep -vc -e '^DELIVERED' -e '^SPOOLED' || true)
  awk -v n="$total" -v ns="$((end - start))" -v printed="$printed" -v lines="$lines" \
    -v spooled="$spooled" -v failed="$failed" 'BEGIN {
      printf "messages %d, printed exactly once %d (lines %d, lost %d), through the spool %d, failed sends %d\n",
        n, printed, lines, n - printed, spooled, failed
      printf "%.0f messages/s (%.2f s from the first send to the last line)\n", n / (ns / 1e9), ns / 1e9
    }'
}
if ((senders > 0)); then
  echo
  echo "== throughput: 1 sender x $per_sender numbered messages (the small case)"
  throughput 1 tp1
  echo
  echo "== throughput: $senders senders at once x $per_sender numbered messages"
  throughput "$senders" tp
  awk -v a="$(cat "$work/tp.ns")" -v b="$(cat "$work/tp1.ns")" -v n="$senders" 'BEGIN {
    printf "wall time of %d senders to 1 sender: %.2f (linear: %d); per message: %.2f\n", n, a / b, n, a / b / n
  }'
fi

((idle_seconds > 0)) || exit 0
echo
echo "== idle listeners: $idle_seconds s, one over an empty spool, one over $deferred_rows deferred rows"
# The deferred rows wait for the hooks; the listener must leave them be.
if ((deferred_rows > 0)); then
  echo "deferred" | "$yav" send --deferred idle-deferred bench >/dev/null
  {
    echo "BEGIN;"
    echo "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < $deferred_rows)"
    echo "INSERT INTO messages (from_id, body, created_at, deferred) SELECT 'bench', 'deferred ' || i, 1700000000, 1 FROM n;"
    echo "COMMIT;"
  } | sqlite3 "$QVL_HOME/yavery/idle-deferred/spool.db"
fi
"$yav" poll idle >/dev/null 2>"$work/idle.err" &
idle=$!
pids+=("$idle")
"$yav" poll idle-deferred >/dev/null 2>"$work/idle-deferred.err" &
idle_deferred=$!
pids+=("$idle_deferred")
wait_for "$work/idle.err" "READY:idle" 10
wait_for "$work/idle-deferred.err" "READY:idle-deferred" 10
sleep 1  # the first pass over the stored rows is not idling
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
before=$(ticks "$idle")
before_deferred=$(ticks "$idle_deferred")
sleep "$idle_seconds"
after=$(ticks "$idle")
after_deferred=$(ticks "$idle_deferred")
hz=$(getconf CLK_TCK)
for which in empty deferred; do
  if [ "$which" = empty ]; then
    pid=$idle t=$((after - before))
  else
    pid=$idle_deferred t=$((after_deferred - before_deferred))
  fi
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
  awk -v w="$which" -v t="$t" -v hz="$hz" -v s="$idle_seconds" -v hwm="$hwm" 'BEGIN {
    printf "over the %s spool: CPU time %.0f ms over %d s (%.3f%% of one core), peak resident memory %.1f MiB\n",
      w, t * 1000 / hz, s, t * 100 / hz / s, hwm / 1024
  }'
done
