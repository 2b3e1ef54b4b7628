#!/usr/bin/env bash
# Without a display, kolvia-finder writes exactly one fatal log line and exits with status 1.
# Usage: no_display_test.sh <kolvia-finder>
set -uo pipefail

program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  "$program" >"$work/stdout" 2>"$work/stderr"
status=$?

fail=0
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1" >&2; fail=1; }
[ ! -s "$work/stdout" ] || { echo "wrote to standard output: $(cat "$work/stdout")" >&2; fail=1; }
lines=$(wc -l <"$work/stderr")
[ "$lines" -eq 1 ] || { echo "wrote $lines lines, expected 1:" >&2; cat "$work/stderr" >&2; fail=1; }
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set$' \
  "$work/stderr" || { echo "not the fatal line expected: $(cat "$work/stderr")" >&2; fail=1; }
exit $fail
