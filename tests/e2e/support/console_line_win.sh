#!/usr/bin/env bash
# Text at a console, as a user who runs `yav.exe` by hand sees it: wine gives a program a
# console when its standard streams are a terminal, which `script` provides, and what the
# console shows reaches the typescript as UTF-8.
#
#   console_line_win.sh <yav.exe> [<platform test program>]
#
# A message with non-ASCII characters waits in the spool of `alice`; a one-shot listener at
# the console must show its line as sent. The platform test program's console case, run at a
# console too, checks what the console holds, a byte that is not UTF-8 included.
set -euo pipefail
yav=$1
tests=${2:-}
export WINEDEBUG=-all
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QVL_HOME=$(winepath -w "$work/home" 2>/dev/null)
export QVL_HOME
export TZ=UTC

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/typescript-*; do
    [ -e "$f" ] || continue
    echo "--- $f:" >&2
    cat -v "$f" >&2
  done
  exit 1
}

# Runs `command` at a console of its own, its typescript in $work/typescript-<name>; false
# when it fails. Wine now and then ends a program on a busy machine before it has done
# anything, so a run that failed is run again (twice at most).
at_console() {
  local name=$1 command=$2 typescript=$work/typescript-$1
  for attempt in 1 2 3; do
    if timeout 240 script -qfec "$command" "$typescript" </dev/null >/dev/null 2>&1; then
      return 0
    fi
    ((attempt == 3)) || echo "console_line_win: $name failed; started again" >&2
  done
  return 1
}

# The message, sent through a pipe (no console).
printf 'h\xc3\xa9llo \xe2\x9c\x93 w\xc3\xb6rld' | wine "$yav" send alice bob >/dev/null ||
  fail "the send failed"
at_console listener "wine '$yav' poll alice --once" || fail "the listener failed"
grep -qF 'from="bob">h'$'\xc3\xa9''llo '$'\xe2\x9c\x93'' w'$'\xc3\xb6''rld</EVENT>' \
  "$work/typescript-listener" || fail "the console does not show the message line as sent"

# The test program prints through the console too, a character at a time: its exit status
# tells. YAV_CONSOLE_TEST makes the case fail, not skip, where it finds no console.
if [ -n "$tests" ]; then
  at_console unit "YAV_CONSOLE_TEST=1 wine '$tests' --gtest_filter=OutputWin.AConsole*" ||
    fail "the console case of the platform tests failed at a console"
fi
echo "text at the console shows as sent"
