# Sourced from the repository's root by the echo commune benchmarks, after $work is set.

# Puts the stand-in summariser `claude` in $work/bin: it keeps the prompt it reads in
# $RUNS/prompt-<n>.txt and the excerpt's size beside it, and answers one brief.
install_standin_summariser() {
  mkdir -p "$work/bin" "$work/runs"
  cat >"$work/bin/claude" <<'EOF'
#!/bin/sh
n=$(ls "$RUNS" | grep -c '^prompt-' || true)
cat >"$RUNS/prompt-$n.txt"
for f in echo-input-*.jsonl; do
  [ -f "$f" ] && { wc -c <"$f" >"$RUNS/excerpt-$n.bytes"; wc -l <"$f" >"$RUNS/excerpt-$n.lines"; }
done
printf '%s' '{"type":"result","is_error":false,"result":"The Self worked on the parser."}'
EOF
  chmod +x "$work/bin/claude"
  export RUNS="$work/runs"
}

# plant_live_self <session> <cwd>: the live Self `alpha` of that session, working in <cwd>,
# and its ready Psyche perch `alpha-psyche`.
plant_live_self() {
  local self="$QVL_HOME/yavery/alpha"
  local psyche="$self/nested/alpha-psyche"
  mkdir -p "$psyche"
  printf '{"yav_id":"alpha","started":"s","mode":"listen","pid":"BUSY","session_id":"%s","state":"live","cwd":"%s"}' \
    "$1" "$2" >"$self/info.json"
  : >"$self/ready"
  printf '{"yav_id":"alpha-psyche","started":"s","mode":"listen","pid":"BUSY","session_id":"p","state":"psyche","parent_id":"alpha"}' \
    >"$psyche/info.json"
  : >"$psyche/ready"
}
