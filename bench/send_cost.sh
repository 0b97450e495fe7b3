#!/usr/bin/env bash
# What one `yav send` to a listening perch costs, for one or more builds side by side:
#   1. its instructions, counted by `valgrind --tool=callgrind` (exact, independent of the
#      load; the kernel's work, such as reading /proc, is not counted);
#   2. its wall time: ROUNDS rounds of COUNT sends, one process each, the builds taking turns
#      round by round so that a change of load falls on all of them alike; the median round.
# Each build gets its own home and its own `yav poll bench` listener (started from the same
# executable, as a listener and its senders are). Every send must answer DELIVERED.
# Usage: bench/send_cost.sh <yav> [<yav>...]    COUNT=1000 ROUNDS=5 (COUNT=50 ROUNDS=20
#   interleaves finely: 1,000 sends each in all, on a machine whose load moves)
set -euo pipefail
count=${COUNT:-1000}
rounds=${ROUNDS:-5}
[ $# -ge 1 ] || { echo "usage: $0 <yav> [<yav>...]" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/yav-send-cost.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset YAV_SESSION_ID YAV_UNDER_WRAPPER YAV_HANDOFF_CHILD QVL_TRACE CLAUDE_ENV_FILE
unset CLAUDE_PLUGIN_ROOT

builds=()
for ((b = 1; b <= $#; b++)); do
  exe=$(realpath "${!b}")
  dir="$work/b$b"
  mkdir -p "$dir/home"
  builds+=("$exe")
  (
    cd "$dir"
    QVL_HOME="$dir/home" HOME="$dir" exec "$exe" poll bench >"$dir/out" 2>"$dir/err"
  ) &
  pids+=($!)
  for ((i = 0; i < 200; i++)); do
    grep -q "READY:bench" "$dir/err" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "READY:bench" "$dir/err" || { echo "no listener for $exe" >&2; exit 1; }
done

send() {  # build-number
  QVL_HOME="$work/b$1/home" HOME="$work/b$1" "${builds[$1 - 1]}" send bench driver <<<"hi"
}

echo "== instructions of one send (callgrind)"
for ((b = 1; b <= ${#builds[@]}; b++)); do
  answer=$(send "$b")  # warm: the registry and the spool exist
  [ "$answer" = "DELIVERED:bench" ] || { echo "${builds[$b - 1]}: $answer" >&2; exit 1; }
  QVL_HOME="$work/b$b/home" HOME="$work/b$b" valgrind --tool=callgrind \
    --callgrind-out-file="$work/cg.$b" "${builds[$b - 1]}" send bench driver <<<"hi" \
    >"$work/cg.$b.out" 2>"$work/cg.$b.err"
  grep -q "DELIVERED:bench" "$work/cg.$b.out" || { cat "$work/cg.$b.err" >&2; exit 1; }
  printf '%s\t%s\n' "$(grep -m1 '^summary:' "$work/cg.$b" | awk '{print $2}')" \
    "${builds[$b - 1]}"
done

echo "== wall time of $count sends, $rounds rounds, builds taking turns (ms)"
for ((r = 1; r <= rounds; r++)); do
  line="round $r"
  for ((b = 1; b <= ${#builds[@]}; b++)); do
    start=$(date +%s%N)
    for ((i = 0; i < count; i++)); do
      answer=$(send "$b")
      [ "$answer" = "DELIVERED:bench" ] || { echo "${builds[$b - 1]}: $answer" >&2; exit 1; }
    done
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    echo "$ms" >>"$work/wall.$b"
    line+=$'\t'"$ms"
  done
  echo "$line"
done
for ((b = 1; b <= ${#builds[@]}; b++)); do
  printf 'median round\t%s\ttotal\t%s\t%s\n' \
    "$(sort -n "$work/wall.$b" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')" \
    "$(awk '{t += $1} END {print t}' "$work/wall.$b")" "${builds[$b - 1]}"
done
