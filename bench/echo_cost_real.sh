#!/usr/bin/env bash
# What one echo commune costs over a transcript the real Claude Code CLI writes, recorded in
# bench/README.md. The pinned CLI (scripts/install-deps installs it) talks to the mock model
# API of the tests; each of its turns reads a source file with the Read tool and answers.
# After each stretch of TURNS turns `yav _echo-commune` runs once with a stand-in summariser
# that keeps the prompt it reads and the size of the excerpt beside it.
# Prints per run: what the stretch added to the transcript, the excerpt's lines and bytes, the
# prompt's bytes, and how many of the earlier runs' turns the prompt holds again.
# Usage: bench/echo_cost_real.sh    # ROUNDS=4 TURNS=15; YAV=<path> measures that executable
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-4}
turns=${TURNS:-15}
. bench/yav_under_test.sh
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target mock_model_api >/dev/null
mock="$(cd "$build" && pwd)/fakes/mock_model_api"
cli=${YAV_CLAUDE_CODE:-${XDG_CACHE_HOME:-$HOME/.cache}/yav/claude-code-2.1.328/node_modules/@anthropic-ai/claude-code-linux-x64/claude}
[ -x "$cli" ] || { echo "no Claude Code CLI at $cli: run scripts/install-deps"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/yav-echo-real.XXXXXX")
mock_pid=
cleanup() {
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null && wait "$mock_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export QVL_HOME="$work/home" HOME="$work" CLAUDE_CONFIG_DIR="$work/claude" TZ=UTC LANG=C.UTF-8
unset YAV_SESSION_ID YAV_UNDER_WRAPPER YAV_HANDOFF_CHILD QVL_TRACE CLAUDE_ENV_FILE
unset CLAUDE_PLUGIN_ROOT
export CLAUDE_CODE_TMPDIR="$work/cctmp" ANTHROPIC_API_KEY=sk-mock
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1
export IS_SANDBOX=1
mkdir -p "$work/mock" "$work/cctmp" "$work/proj/src" "$CLAUDE_CONFIG_DIR"
echo '[]' >"$work/mock/rules.json"
"$mock" "$work/mock/port" "$work/mock/rules.json" "$work/mock/requests.jsonl" \
  >"$work/mock/out" 2>&1 &
mock_pid=$!
for _ in $(seq 100); do [ -s "$work/mock/port" ] && break; sleep 0.1; done
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$work/mock/port")"

# The file each turn reads: about 80 lines of code.
for i in $(seq 80); do
  printf 'int parse_field_%d(const char* text) { return text[%d] == 0 ? -1 : %d; }  // PARSER SOURCE\n' \
    "$i" "$i" "$i"
done >"$work/proj/src/parser.cpp"

. bench/echo_common.sh
install_standin_summariser

# One turn: the prompt asks for a look at the parser; the model reads it, then answers. Both
# the prompt and the answer carry the turn's tag "<R..-T..-x>" to find them in prompts later.
answer=$(head -c 600 /dev/zero | tr '\0' 'x' | sed 's/x\{9\}/lorem ip /g')
session=$(cat /proc/sys/kernel/random/uuid)
turn() {  # tag first
  local tag=$1 first=$2
  cat >"$work/mock/rules.json" <<EOF
[{"last_user_contains": "PARSER SOURCE", "reply": [{"text": "<$tag-a> $answer"}]},
 {"reply": [{"text": "Reading the parser first."},
            {"tool": "Read", "input": {"file_path": "$work/proj/src/parser.cpp"}}]}]
EOF
  local how=(--resume "$session")
  [ "$first" = 1 ] && how=(--session-id "$session")
  (cd "$work/proj" && "$cli" -p --dangerously-skip-permissions --output-format json "${how[@]}" \
    "<$tag-u> look at src/parser.cpp and tell me what parse_field_$RANDOM does" \
    >"$work/turn.out" 2>&1) || { cat "$work/turn.out"; exit 1; }
}

# The live Self of that session, and its ready Psyche perch.
plant_live_self "$session" "$work/proj"

printf '%-4s %-12s %-12s %-14s %-14s %-13s\n' run added_lines added_bytes excerpt_lines \
  excerpt_bytes prompt_bytes
seen="$work/seen-markers"
: >"$seen"
transcript=
size() { [ -n "$transcript" ] && wc -"$1" <"$transcript" || echo 0; }
for ((r = 0; r < rounds; r++)); do
  before_lines=$(size l)
  before_bytes=$(size c)
  for ((t = 0; t < turns; t++)); do
    turn "R$r-T$t" $((r == 0 && t == 0 ? 1 : 0))
  done
  transcript=$(find "$CLAUDE_CONFIG_DIR/projects" -name "$session.jsonl" | head -1)
  [ -n "$transcript" ] || { echo "the CLI wrote no transcript"; exit 1; }
  # Lines of the current second are left for a later run; let the second end.
  sleep 1.1
  (cd "$work/proj" && PATH="$work/bin:$PATH" "$yav" _echo-commune "$session" alpha alpha-psyche \
    >"$work/run-$r.out" 2>&1) || { cat "$work/run-$r.out"; exit 1; }
  prompt="$work/runs/prompt-$r.txt"
  [ -f "$prompt" ] || { echo "run $r: the summariser was not called"; cat "$work/run-$r.out"; exit 1; }
  markers="$work/markers-$r"
  grep -o '<R[0-9]*-T[0-9]*-[a-z]>' "$prompt" | sort -u >"$markers"
  again=$(comm -12 "$markers" "$seen" | wc -l)
  sort -u "$seen" "$markers" -o "$seen"
  printf '%-4s %-12s %-12s %-14s %-14s %-13s again=%s kept_markers=%s tool_results=%s\n' "$r" \
    "$(($(size l) - before_lines))" "$(($(size c) - before_bytes))" \
    "$(cat "$work/runs/excerpt-$r.lines")" "$(cat "$work/runs/excerpt-$r.bytes")" \
    "$(wc -c <"$prompt")" "$again" "$(wc -l <"$markers")" "$(grep -c 'PARSER SOURCE' "$prompt" || true)"
done
echo "transcript: $(size l) lines, $(size c) bytes; model calls:" \
  "$(grep -c '"/v1/messages' "$work/mock/requests.jsonl" || true);" \
  "excerpt files left: $(find "$QVL_HOME" -name 'echo-input-*' | wc -l)"
