#!/usr/bin/env bash
# The hooks that run before every tool call and at every session start, recorded in
# bench/README.md. 50 perches on disk; the hook's JSON on standard input.
#   1. `yav hook-check` with no waiting message against a static C program that reads its
#      standard input and exits, interleaved;
#   2. the same with one waiting message (sent to the session's perch, untimed, before each
#      run of the hook, which hands it out);
#   3. `yav plugin-session-start` against the same floor.
# Also says whether the hook without a waiting message opened any SQLite database (it must
# not). Usage: bench/hook_check.sh   (HOOK_COUNT=200 REPEATS=3 PERCHES=50; YAV=<path>)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${HOOK_COUNT:-200}
perches=${PERCHES:-50}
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
  "$work/pre-tool-use.json" "$yav" hook-check -- "$work/floor_stdin"
echo
echo "== plugin-session-start, the same floor"
export CLAUDE_ENV_FILE="$work/session.env"
repeat_runs "plugin-session-start" "$work/start_pairs" "$count" "$work/session-start.json" \
  "$yav" plugin-session-start -- "$work/floor_stdin"
