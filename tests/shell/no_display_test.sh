#!/usr/bin/env bash
# Without a usable display, kolvia-finder writes exactly one fatal log line and exits with status 1: when no
# display is named at all, and when the named one does not exist.
# Usage: no_display_test.sh <kolvia-finder>
set -uo pipefail

program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# $1: the expected message; the rest: the environment changes for the run.
expect_fatal() {
  local message=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" "$@" \
    "$program" >"$work/stdout" 2>"$work/stderr"
  local status=$?
  [ "$status" -eq 1 ] || { echo "$message: exit status $status, expected 1" >&2; fail=1; }
  [ ! -s "$work/stdout" ] || { echo "$message: wrote to standard output: $(cat "$work/stdout")" >&2; fail=1; }
  local lines
  lines=$(wc -l <"$work/stderr")
  [ "$lines" -eq 1 ] || { echo "$message: wrote $lines lines, expected 1:" >&2; cat "$work/stderr" >&2; fail=1; }
  grep -qxE "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} $message" "$work/stderr" ||
    { echo "not the fatal line expected: $(cat "$work/stderr")" >&2; fail=1; }
}

expect_fatal 'cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set'
expect_fatal 'cannot open the display ":65000"' DISPLAY=:65000
exit $fail
