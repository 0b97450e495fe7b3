#!/usr/bin/env bash
# What an echo commune costs over a transcript of 1 GiB whose size is in a few very long lines
# (a tool result holding a whole file, a line still being written): lines of 32, 96 and
# 384 MiB, conversational lines before and after them, and a last line of 512 MiB without its
# end; and first the same transcript with every long line 64 times shorter (16 MiB), the small
# case. Prints each transcript's size, the run's wall time and peak memory, and the excerpt,
# then how the time grew against the bytes.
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
mkdir -p "$CLAUDE_CONFIG_DIR/projects/-work-proj"
transcript="$CLAUDE_CONFIG_DIR/projects/-work-proj/$session.jsonl"

export TZ=UTC
now=$(date +%s)
line() {  # seconds-ago text
  printf '{"type":"user","timestamp":"%(%Y-%m-%dT%H:%M:%S)T.000Z","message":{"content":"%s"}}\n' \
    $((now - $1)) "$2"
}
long() {  # seconds-ago KiB [unterminated]
  printf '{"type":"user","timestamp":"%(%Y-%m-%dT%H:%M:%S)T.000Z","message":{"content":"' \
    $((now - $1))
  head -c $(($2 << 10)) /dev/zero | tr '\0' 'x'
  [ -n "${3:-}" ] || printf '"}}\n'
}
# One run over a transcript whose long lines are 32, 96, 384 and 512 MiB divided by $1; prints
# its line and leaves "seconds bytes" in $work/last.
run_case() {  # divisor label
  local d=$1 seconds peak_kib size
  # A home of its own: no cursor of an earlier case.
  export QVL_HOME="$work/home-$d"
  plant_live_self "$session" /work/proj
  {
    line 90 "before the long lines"
    long 80 $((32 * 1024 / d))
    line 70 "between the first and the second"
    long 60 $((96 * 1024 / d))
    line 50 "between the second and the third"
    long 40 $((384 * 1024 / d))
    line 30 "after the long lines"
    long 20 $((512 * 1024 / d)) unterminated
  } >"$transcript"
  size=$(wc -c <"$transcript")
  /usr/bin/time -f '%e %M' -o "$work/time" "$yav" _echo-commune "$session" alpha alpha-psyche \
    >"$work/run.out" 2>&1 || { cat "$work/run.out"; exit 1; }
  read -r seconds peak_kib <"$work/time"
  printf '%s: transcript %s bytes; run %s s, peak %s KiB; excerpt %s lines, %s bytes\n' "$2" \
    "$size" "$seconds" "$peak_kib" "$(cat "$work/runs/excerpt-0.lines")" \
    "$(cat "$work/runs/excerpt-0.bytes")"
  echo "$seconds $size" >"$work/last"
  rm -f "$transcript" "$work/runs/"*
}

run_case 64 "small (1/64)"
read -r small_s small_bytes <"$work/last"
run_case 1 "large"
read -r large_s large_bytes <"$work/last"
awk -v a="$small_s" -v b="$large_s" -v x="$small_bytes" -v y="$large_bytes" 'BEGIN {
  printf "large / small: %.1f times the bytes in %.1f times the time (linear would be %.1f)\n",
    y / x, (a > 0 ? b / a : 0), y / x }'
