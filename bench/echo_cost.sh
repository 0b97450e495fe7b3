#!/usr/bin/env bash
# What one echo commune costs, recorded in bench/README.md: a long session's transcript grows
# by ROUNDS stretches of TURNS turns each; after each stretch `yav _echo-commune` runs once with
# a stand-in `claude` that keeps the prompt it reads and the size of the excerpt file beside it.
# Prints per run: lines and bytes the stretch added to the transcript, the excerpt's lines and
# bytes, the prompt's bytes, and how many of the earlier runs' lines the prompt holds again.
# Usage: bench/echo_cost.sh    # ROUNDS=3 TURNS=40; YAV=<path> measures that executable
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-3}
turns=${TURNS:-40}
. bench/yav_under_test.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/yav-echo-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QVL_HOME="$work/home" HOME="$work" CLAUDE_CONFIG_DIR="$work/claude"
unset YAV_SESSION_ID YAV_UNDER_WRAPPER YAV_HANDOFF_CHILD QVL_TRACE CLAUDE_ENV_FILE
unset CLAUDE_PLUGIN_ROOT

. bench/echo_common.sh
install_standin_summariser
export PATH="$work/bin:$PATH"

# A live Self whose session is the transcript below, and its ready Psyche perch.
session=0b7c6a52-1111-2222-3333-444455556666
plant_live_self "$session" /work/proj
mkdir -p "$CLAUDE_CONFIG_DIR/projects/-work-proj"
transcript="$CLAUDE_CONFIG_DIR/projects/-work-proj/$session.jsonl"
: >"$transcript"

# One turn as Claude Code writes it: the user's prompt, the model's thinking, a tool call,
# its result (a file read back), and the answer. Only the prompt, the thinking and the answer
# belong in an excerpt; each carries a marker "<tag>" to find it in the prompts later.
filler() { head -c "$1" /dev/zero | tr '\0' 'x' | sed 's/x\{9\}/lorem ip /g'; }
text300=$(filler 300)
text900=$(filler 900)
text600=$(filler 600)
text3000=$(filler 3000)
clock=$(($(date +%s) - 100000))
export TZ=UTC
ts=()
stamps() {  # one distinct second for each of the next six lines
  local i
  for ((i = 0; i < 6; i++)); do printf -v "ts[$i]" '%(%Y-%m-%dT%H:%M:%S)T.123Z' $((clock + i)); done
  clock=$((clock + 6))
}
turn() {  # tag
  local tag=$1 uuid="$1-$RANDOM"
  stamps
  printf '{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/work/proj","sessionId":"%s","version":"2.1.328","gitBranch":"main","type":"user","message":{"role":"user","content":"<%s-u> %s"},"uuid":"%s-u","timestamp":"%s"}\n' \
    "$session" "$tag" "$text300" "$uuid" "${ts[0]}"
  printf '{"parentUuid":"%s-u","isSidechain":false,"userType":"external","cwd":"/work/proj","sessionId":"%s","version":"2.1.328","gitBranch":"main","message":{"id":"msg_%s","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"thinking","thinking":"<%s-t> %s","signature":"EqQBCkYIBRgCKkA%s"}],"stop_reason":null,"usage":{"input_tokens":4,"output_tokens":210}},"requestId":"req_%s","type":"assistant","uuid":"%s-t","timestamp":"%s"}\n' \
    "$uuid" "$session" "$uuid" "$tag" "$text900" "$uuid" "$uuid" "$uuid" "${ts[1]}"
  printf '{"parentUuid":"%s-t","isSidechain":false,"userType":"external","cwd":"/work/proj","sessionId":"%s","version":"2.1.328","gitBranch":"main","message":{"id":"msg_%s","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"toolu_%s","name":"Read","input":{"file_path":"/work/proj/src/parser.cpp"}}],"stop_reason":"tool_use","usage":{"input_tokens":4,"output_tokens":60}},"requestId":"req_%s","type":"assistant","uuid":"%s-c","timestamp":"%s"}\n' \
    "$uuid" "$session" "$uuid" "$uuid" "$uuid" "$uuid" "${ts[2]}"
  printf '{"parentUuid":"%s-c","isSidechain":false,"userType":"external","cwd":"/work/proj","sessionId":"%s","version":"2.1.328","gitBranch":"main","type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_%s","type":"tool_result","content":"<%s-r> %s"}]},"uuid":"%s-r","timestamp":"%s","toolUseResult":{"type":"text","file":{"filePath":"/work/proj/src/parser.cpp","numLines":80}}}\n' \
    "$uuid" "$session" "$uuid" "$tag" "$text3000" "$uuid" "${ts[3]}"
  printf '{"parentUuid":"%s-r","isSidechain":false,"userType":"external","cwd":"/work/proj","sessionId":"%s","version":"2.1.328","gitBranch":"main","message":{"id":"msg_%s","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"<%s-a> %s"}],"stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":150}},"requestId":"req_%s","type":"assistant","uuid":"%s-a","timestamp":"%s"}\n' \
    "$uuid" "$session" "$uuid" "$tag" "$text600" "$uuid" "$uuid" "${ts[4]}"
  printf '{"type":"system","subtype":"stop_hook_summary","sessionId":"%s","uuid":"%s-s","timestamp":"%s"}\n' \
    "$session" "$uuid" "${ts[5]}"
}

printf '%-4s %-14s %-14s %-16s %-13s %-14s\n' run added_lines added_bytes excerpt_lines \
  excerpt_bytes prompt_bytes
seen="$work/seen-markers"
: >"$seen"
for ((r = 0; r < rounds; r++)); do
  before_lines=$(wc -l <"$transcript")
  before_bytes=$(wc -c <"$transcript")
  for ((t = 0; t < turns; t++)); do turn "R$r-T$t"; done >>"$transcript"
  added_lines=$(($(wc -l <"$transcript") - before_lines))
  added_bytes=$(($(wc -c <"$transcript") - before_bytes))
  "$yav" _echo-commune "$session" alpha alpha-psyche >"$work/run-$r.out" 2>&1 ||
    { cat "$work/run-$r.out"; exit 1; }
  prompt="$work/runs/prompt-$r.txt"
  [ -f "$prompt" ] || { echo "run $r: the summariser was not called"; cat "$work/run-$r.out"; exit 1; }
  markers="$work/markers-$r"
  grep -o '<R[0-9]*-T[0-9]*-[a-z]>' "$prompt" | sort -u >"$markers"
  again=$(comm -12 "$markers" "$seen" | wc -l)
  tool_lines=$(grep -c -e '-[cr]>' "$markers" || true)
  sort -u "$seen" "$markers" -o "$seen"
  printf '%-4s %-14s %-14s %-16s %-13s %-14s again=%s tool_lines=%s kept_markers=%s\n' "$r" \
    "$added_lines" "$added_bytes" "$(cat "$work/runs/excerpt-$r.lines")" \
    "$(cat "$work/runs/excerpt-$r.bytes")" "$(wc -c <"$prompt")" "$again" "$tool_lines" \
    "$(wc -l <"$markers")"
done
echo "transcript: $(wc -l <"$transcript") lines, $(wc -c <"$transcript") bytes;" \
  "excerpt files left: $(find "$QVL_HOME" -name 'echo-input-*' | wc -l)"
