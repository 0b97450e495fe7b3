#!/usr/bin/env bash
# Times `yav doctor` on a large home and on a small one built the same way, the share of the
# registry check on the large one, and the small home against itself without its history
# store (the store's git checks). Every home is a throw-away directory.
#   YAV=<path> measures that executable instead of building this tree's.
#   RUNS=7 timed runs of each measure (medians reported).
#   BIG=200 SMALL=20 perches (and registry rows) per home; WORKTREES=20 store worktrees in each.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
big=${BIG:-200}
small=${SMALL:-20}
worktrees=${WORKTREES:-20}
. bench/yav_under_test.sh
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command-line shell" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/yav-doctor-bench.XXXXXX")
listener=""
cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
unset YAV_SESSION_ID YAV_UNDER_WRAPPER YAV_HANDOFF_CHILD QVL_TRACE CLAUDE_ENV_FILE CLAUDE_PLUGIN_ROOT

# One loopback port that answers (a listener in the background) and one that is closed.
python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(512)
print(s.getsockname()[1], flush=True)
time.sleep(3600)' </dev/null >"$work/open_port" 2>/dev/null &
listener=$!
while [ ! -s "$work/open_port" ]; do sleep 0.05; done
open_port=$(cat "$work/open_port")
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
dead_pid=$(( $(cat /proc/sys/kernel/pid_max) - 1 ))
live_pid=$$

# make_home <dir> <perches>: perch folders with records, as many registry rows (even rows
# with a dead pid, odd rows alive; every fourth row names the closed port), and the store
# worktrees.
make_home() {
  local dir=$1 n=$2 i id pid port
  export HOME="$dir" QVL_HOME="$dir/home" CLAUDE_CONFIG_DIR="$dir/claude"
  mkdir -p "$QVL_HOME/yavery" "$CLAUDE_CONFIG_DIR"
  "$yav" doctor >/dev/null 2>&1 || true  # creates the home's top folders
  local sql="$dir/rows.sql"
  echo "BEGIN;" >"$sql"
  echo "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, started TEXT NOT NULL);" >>"$sql"
  for ((i = 0; i < n; i++)); do
    id=$(printf 'p%03d' "$i")
    if ((i % 2 == 0)); then pid=$dead_pid; else pid=$live_pid; fi
    if ((i % 4 == 1 || i % 4 == 2)); then port=$closed_port; else port=$open_port; fi
    mkdir -p "$QVL_HOME/yavery/$id"
    printf '{"yav_id":"%s","started":"2025-01-01 00:00:00 PT","mode":"tcp","pid":%s,"session_id":"bench-session-%s","state":"listener"}' \
      "$id" "$pid" "$((i % 10))" >"$QVL_HOME/yavery/$id/info.json"
    echo "INSERT INTO agents VALUES ('$id','127.0.0.1:$port',$pid,'2025-01-01 00:00:00 PT');" >>"$sql"
  done
  echo "COMMIT;" >>"$sql"
  sqlite3 "$QVL_HOME/yavery/.registry" <"$sql"
  for ((i = 0; i < worktrees; i++)); do
    id=$(printf 'agent%02d' "$i")
    mkdir -p "$QVL_HOME/psyches/tracked/agents/$id"
    echo "context of $id" >"$QVL_HOME/psyches/tracked/agents/$id/live_context.md"
    "$yav" live amend-signoff "$id" note >/dev/null 2>&1
  done
}

# time_doctor <dir>: one run's wall time in milliseconds.
time_doctor() {
  local dir=$1 t0 t1
  export HOME="$dir" QVL_HOME="$dir/home" CLAUDE_CONFIG_DIR="$dir/claude"
  t0=$(date +%s%N)
  "$yav" doctor >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f\n", m / 1000 }'; }

make_home "$work/big" "$big"
make_home "$work/small" "$small"
echo "big home:   $(ls "$work/big/home/yavery" | wc -l) perches, $(sqlite3 "$work/big/home/yavery/.registry" 'select count(*) from agents') registry rows, $(ls "$work/big/home/psyches/tracked/agents" | wc -l) worktrees"
echo "small home: $(ls "$work/small/home/yavery" | wc -l) perches, $(sqlite3 "$work/small/home/yavery/.registry" 'select count(*) from agents') registry rows, $(ls "$work/small/home/psyches/tracked/agents" | wc -l) worktrees"
export HOME="$work/big" QVL_HOME="$work/big/home" CLAUDE_CONFIG_DIR="$work/big/claude"
echo "big home's registry row: $("$yav" doctor 2>/dev/null | grep -E '^[A-Z]+ +registry ' || true)"

# Runs alternate between the homes so that a load spike slows both alike.
: >"$work/big.ms"; : >"$work/small.ms"; : >"$work/noreg.ms"; : >"$work/nostore.ms"
time_doctor "$work/big" >/dev/null; time_doctor "$work/small" >/dev/null  # warm the caches
for ((r = 0; r < runs; r++)); do
  time_doctor "$work/big" >>"$work/big.ms"
  time_doctor "$work/small" >>"$work/small.ms"
  mv "$work/big/home/yavery/.registry" "$work/big/registry.aside"
  time_doctor "$work/big" >>"$work/noreg.ms"
  mv "$work/big/registry.aside" "$work/big/home/yavery/.registry"
  mv "$work/small/home/psyches" "$work/small/psyches.aside"
  time_doctor "$work/small" >>"$work/nostore.ms"
  rm -rf "$work/small/home/psyches"  # the doctor made the store's folders anew
  mv "$work/small/psyches.aside" "$work/small/home/psyches"
done
big_ms=$(median <"$work/big.ms")
small_ms=$(median <"$work/small.ms")
noreg_ms=$(median <"$work/noreg.ms")
nostore_ms=$(median <"$work/nostore.ms")
echo "doctor, big home:                 $big_ms ms (median of $runs)"
echo "doctor, small home:               $small_ms ms"
echo "ratio big/small:                  $(awk -v a="$big_ms" -v b="$small_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "doctor, big home, no registry:    $noreg_ms ms"
echo "registry check's share (big):     $(awk -v a="$big_ms" -v b="$noreg_ms" 'BEGIN { printf "%.1f", a - b }') ms (deadline of one probe: 200 ms)"
echo "doctor, small home, no store:     $nostore_ms ms"
echo "ratio small/no store (goal <= 3): $(awk -v a="$small_ms" -v b="$nostore_ms" 'BEGIN { printf "%.2f", a / b }')"
