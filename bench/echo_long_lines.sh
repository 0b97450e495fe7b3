#!/usr/bin/env bash
# What an echo commune costs over a transcript of about 1 GiB whose size is in a few very long
# lines (a tool result holding a whole file, a line still being written): lines of 16, 64 and
# 256 MiB, conversational lines before and after them, and a last line of 512 MiB without its
# end. Prints the transcript's size, the run's wall time and peak memory, and the excerpt.
# Usage: bench/echo_long_lines.sh    # YAV=<path> measures that executable
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/yav_under_test.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/yav-echo-long.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QVL_HOME="$work/home" HOME="$work" CLAUDE_CONFIG_DIR="$work/claude"
unset YAV_SESSION_ID YAV_UNDER_WRAPPER YAV_HANDOFF_CHILD QVL_TRACE CLAUDE_ENV_FILE
unset CLAUDE_PLUGIN_ROOT

. bench/echo_common.sh
install_standin_summariser
export PATH="$work/bin:$PATH"

session=0b7c6a52-1111-2222-3333-444455556666
plant_live_self "$session" /work/proj
mkdir -p "$CLAUDE_CONFIG_DIR/projects/-work-proj"
transcript="$CLAUDE_CONFIG_DIR/projects/-work-proj/$session.jsonl"

export TZ=UTC
now=$(date +%s)
line() {  # seconds-ago text
  printf '{"type":"user","timestamp":"%(%Y-%m-%dT%H:%M:%S)T.000Z","message":{"content":"%s"}}\n' \
    $((now - $1)) "$2"
}
long() {  # seconds-ago MiB [unterminated]
  printf '{"type":"user","timestamp":"%(%Y-%m-%dT%H:%M:%S)T.000Z","message":{"content":"' \
    $((now - $1))
  head -c $(($2 << 20)) /dev/zero | tr '\0' 'x'
  [ -n "${3:-}" ] || printf '"}}\n'
}
{
  line 90 "before the long lines"
  long 80 16
  line 70 "between 16 and 64"
  long 60 64
  line 50 "between 64 and 256"
  long 40 256
  line 30 "after the long lines"
  long 20 512 unterminated
} >"$transcript"

size=$(wc -c <"$transcript")
/usr/bin/time -f '%e %M' -o "$work/time" "$yav" _echo-commune "$session" alpha alpha-psyche \
  >"$work/run.out" 2>&1 || { cat "$work/run.out"; exit 1; }
read -r seconds peak_kib <"$work/time"
printf 'transcript %s bytes; run %s s, peak %s KiB; excerpt %s lines, %s bytes\n' "$size" \
  "$seconds" "$peak_kib" "$(cat "$work/runs/excerpt-0.lines")" "$(cat "$work/runs/excerpt-0.bytes")"
