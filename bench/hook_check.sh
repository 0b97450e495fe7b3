#!/usr/bin/env bash
# The hooks that run before every tool call and at every session start, recorded in
# bench/README.md. 50 perches on disk; the hook's JSON on standard input.
#   1. `yav hook-check` with no waiting message against a static C program that reads its
#      standard input and exits, interleaved;
#   2. the same with one waiting message (sent to the session's perch, untimed, before each
#      run of the hook, which hands it out);
#   3. `yav plugin-session-start` against the same floor.
# Also says whether the hook without a waiting message opened any SQLite database (it must
# not). Then the scale cases, each against the same floor and as a ratio to its small case:
#   4. one waiting message again, after the spool has delivered DELIVERED_ROWS rows;
#   5. a session that owns no perch, among PERCHES perches and then among MANY_PERCHES, each
#      measured once the perches have stood still for 2 s.
# Usage: bench/hook_check.sh   (HOOK_COUNT=200 REPEATS=3 PERCHES=50 MANY_PERCHES=1000
#                               DELIVERED_ROWS=100000; SCALE=0 skips 4 and 5; YAV=<path>)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${HOOK_COUNT:-200}
perches=${PERCHES:-50}
many_perches=${MANY_PERCHES:-1000}
delivered_rows=${DELIVERED_ROWS:-100000}
scale=${SCALE:-1}
source bench/common.sh

if "$yav" hook-check </dev/null 2>&1 | grep -q "is not available in this build"; then
  echo "bench: this yav has no hook-check handler yet" >&2
  exit 1
fi

# Perches as `yav setup` leaves them, each marked ready as its listener would.
for ((i = 1; i <= perches; i++)); do
  "$yav" setup "p$i" >/dev/null
done
find "$QVL_HOME" -name info.json -path '*/p*/*' | while read -r info; do
  : >"$(dirname "$info")/ready"
done
dir=$(dirname "$(find "$QVL_HOME" -name info.json -path '*/p1/*' | head -n 1)")
session=$(sed -n 's/.*"session_id": *"\([^"]*\)".*/\1/p' "$dir/info.json")
[ -n "$session" ] || { echo "bench: no session id in $dir/info.json" >&2; exit 1; }
printf '{"session_id":"%s","transcript_path":"%s/t.jsonl","cwd":"%s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}}\n' \
  "$session" "$work" "$work" >"$work/pre-tool-use.json"
printf '{"session_id":"%s","transcript_path":"%s/t.jsonl","cwd":"%s","hook_event_name":"SessionStart","source":"startup"}\n' \
  "$session" "$work" "$work" >"$work/session-start.json"

# A session's first hook finds its perch among all of them; every later one finds it at once.
"$yav" hook-check <"$work/pre-tool-use.json" >/dev/null
echo "one waiting message" | "$yav" send p1 bench >/dev/null
if ! "$yav" hook-check <"$work/pre-tool-use.json" | grep -q "one waiting message"; then
  echo "bench: hook-check did not hand out the waiting message" >&2
  exit 1
fi
if command -v strace >/dev/null; then
  strace -f -e trace=open,openat -o "$work/trace" "$yav" hook-check \
    <"$work/pre-tool-use.json" >/dev/null
  opened=$(grep -c -e '\.registry' -e 'spool\.db' "$work/trace" || true)
  echo "SQLite files opened by hook-check without a waiting message: $opened"
fi

echo
echo "== hook-check, no waiting message, against a C program reading stdin; $count rounds x $repeats runs"
echo "   columns: yav median (µs), floor median (µs), median of yav/floor, 95th percentile"
repeat_runs "hook-check, nothing waiting" "$work/start_pairs" "$count" "$work/pre-tool-use.json" \
  "$yav" hook-check -- "$work/floor_stdin"
echo
echo "== hook-check, one waiting message, the same floor"
START_PAIRS_BEFORE_A="echo 'one waiting message' | '$yav' send p1 bench >/dev/null" \
  repeat_runs "hook-check, one message" "$work/start_pairs" "$count" \
  "$work/pre-tool-use.json" "$yav" hook-check -- "$work/floor_stdin" | tee "$work/one.out"
echo
echo "== plugin-session-start, the same floor"
CLAUDE_ENV_FILE="$work/session.env" repeat_runs "plugin-session-start" "$work/start_pairs" \
  "$count" "$work/session-start.json" "$yav" plugin-session-start -- "$work/floor_stdin" \
  | tee "$work/session-start.out"

((scale)) || exit 0
command -v sqlite3 >/dev/null || { echo "bench: the scale cases need the sqlite3 shell" >&2; exit 1; }
# The median ratio of a measure's output (its last line's third column).
ratio_of() { tail -n 1 "$1" | awk '{ print $(NF - 1) }'; }
small_one=$(ratio_of "$work/one.out")

echo
echo "== scale: one waiting message after the spool delivered $delivered_rows rows"
# Delivered rows as a spool keeps them; the hook's hand-out must not read them.
{
  echo "BEGIN;"
  echo "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $delivered_rows)"
  echo "INSERT INTO messages (from_id, body, created_at, delivered) SELECT 'bench', 'delivered ' || i, 1700000000, 1 FROM n;"
  echo "COMMIT;"
} | sqlite3 "$dir/spool.db"
echo "rows in the spool: $(sqlite3 "$dir/spool.db" 'SELECT COUNT(*) FROM messages')"
START_PAIRS_BEFORE_A="echo 'one waiting message' | '$yav' send p1 bench >/dev/null" \
  repeat_runs "hook-check, one message, $delivered_rows rows delivered" "$work/start_pairs" \
  "$count" "$work/pre-tool-use.json" "$yav" hook-check -- "$work/floor_stdin" | tee "$work/big-one.out"
awk -v a="$(ratio_of "$work/big-one.out")" -v b="$small_one" \
  'BEGIN { printf "ratio to the small spool: %.2f (yav/floor %.2f against %.2f)\n", a / b, a, b }'

# A note of a session without a perch is kept only once the perches have stood still for 2 s:
# a real session's perches are not brand new at each tool call, so each measure below starts
# after that wait.
settle() { sleep 2.1; }

echo
echo "== scale: a session without a perch, among $perches and then $many_perches perches"
printf '{"session_id":"%s","transcript_path":"%s/t.jsonl","cwd":"%s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}}\n' \
  "no-perch-session" "$work" "$work" >"$work/no-perch.json"
settle
repeat_runs "hook-check, no perch, $perches perches" "$work/start_pairs" "$count" \
  "$work/no-perch.json" "$yav" hook-check -- "$work/floor_stdin" | tee "$work/few.out"
for ((i = perches + 1; i <= many_perches; i++)); do
  "$yav" setup "p$i" >/dev/null
done
find "$QVL_HOME" -name info.json -path '*/p*/*' | while read -r info; do
  : >"$(dirname "$info")/ready"
done
echo "perches: $(find "$QVL_HOME" -name ready -path '*/p*/*' | wc -l), each ready"
settle
repeat_runs "hook-check, no perch, $many_perches perches" "$work/start_pairs" "$count" \
  "$work/no-perch.json" "$yav" hook-check -- "$work/floor_stdin" | tee "$work/many.out"
awk -v a="$(ratio_of "$work/many.out")" -v b="$(ratio_of "$work/few.out")" -v n="$many_perches" \
  -v m="$perches" 'BEGIN { printf "ratio of %d perches to %d: %.2f (linear: %.0f)\n", n, m, a / b, n / m }' 
