#!/usr/bin/env bash
# path_text_cases.sh <build folder> <cases file>
# Runs scripts/check-path-text on the planted cases and compares the lines it reports with
# the lines marked `// finds`, case by case: a marked line it misses fails, and so does any
# other line it reports (one marked `// passes`, or one outside the cases file).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$1
cases=$(realpath "$2")
status=0
report=$("$root/scripts/check-path-text" "$build" "$cases") || status=$?
echo "$report"
if [ "$status" -gt 1 ]; then
  echo "the check did not run (exit status $status)"
  exit 1
fi
reported=$(printf '%s\n' "$report" | grep -E '^/.*:[0-9]+:[0-9]+: ' || true)
found_lines=$(printf '%s\n' "$reported" | sed -n "s|^$cases:\([0-9]*\):.*|\1|p" | sort -un)
marked() { grep -n "// $1\$" "$cases" | cut -d: -f1 | sort -un; }
if [ -z "$(marked finds)" ] || [ -z "$(marked passes)" ]; then
  echo "$cases marks no line to be found or none to pass"
  exit 1
fi
wrong=0
for line in $(marked finds); do
  if ! grep -qx "$line" <<<"$found_lines"; then
    echo "missed: line $line: $(sed -n "${line}p" "$cases")"
    wrong=1
  fi
done
for line in $found_lines; do
  if ! grep -qx "$line" <<<"$(marked finds)"; then
    echo "reported, not marked to be found: line $line: $(sed -n "${line}p" "$cases")"
    wrong=1
  fi
done
if outside=$(printf '%s\n' "$reported" | grep -v "^$cases:"); then
  echo "reported outside the cases:"
  echo "$outside"
  wrong=1
fi
if [ $wrong -ne 0 ]; then
  exit 1
fi
echo "every line marked to be found is, and no other"
