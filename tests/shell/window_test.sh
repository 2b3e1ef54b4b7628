#!/usr/bin/env bash
# Runs the real kolvia-finder on a private Xvfb display and waits until the page has loaded and a bridge round
# trip happened (Version and Subnets answered), then saves a screenshot of the window.
# The program is watched through its diagnostic trace lines (KOLVIA_SHELL_TRACE=1), which only log.
# Closing the window must then end the program with status 0.
# Usage: window_test.sh <kolvia-finder> <results dir> <close_window>
set -euo pipefail

program=$1
results=$2
close_window=$3
mkdir -p "$results"
work=$(mktemp -d)
xvfb_pid=""
session_pid=""

cleanup() {
  if [ -s "$work/app.pid" ]; then kill "$(cat "$work/app.pid")" 2>/dev/null || true; fi
  if [ -n "$session_pid" ]; then
    for _ in $(seq 50); do kill -0 "$session_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$session_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  # The web process may still be flushing its caches for a moment.
  for _ in $(seq 20); do rm -rf "$work" 2>/dev/null && break; sleep 0.1; done
}
trap cleanup EXIT

failed() {
  echo "FAILED: $*" >&2
  echo "--- program log ---" >&2
  cat "$work/log" >&2 || true
  exit 1
}

# Xvfb picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || failed "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY

# A fresh profile, so nothing of the user's is read or written.
mkdir -p "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config"
# The page asks for the newest releases at start; every HTTP request goes to a closed loopback port instead of
# the release server, so a test run sends nothing beyond this machine.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9
export HTTPS_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9
unset NO_PROXY no_proxy
export GTK_A11Y=none KOLVIA_SHELL_TRACE=1 NO_AT_BRIDGE=1

# The shell records its own pid so the test can end the program itself (dbus-run-session then ends too).
dbus-run-session -- sh -c 'echo $$ >"$0"; exec "$1"' "$work/app.pid" "$program" >"$work/stdout" 2>"$work/log" &
session_pid=$!

# Waits (at most $2 seconds) for a line of the log that matches the fixed string $1.
wait_for_line() {
  local text=$1 limit=$2
  for _ in $(seq $((limit * 10))); do
    grep -qF -- "$text" "$work/log" && return 0
    kill -0 "$session_pid" 2>/dev/null || failed "the program ended while waiting for: $text"
    sleep 0.1
  done
  failed "no log line with: $text"
}

wait_for_line 'page: loaded kolvia://app/index.html' 60
wait_for_line 'bridge: main.App.Version answered {"result":"1.10.0"}' 30
wait_for_line 'bridge: main.App.Subnets answered {"result":[' 30

# The window as the window system sees it: its title and its size.
window_id=$(xwininfo -root -tree | awk '/"Kolvia Finder v1.10.0"/ { print $1; exit }')
[ -n "$window_id" ] || failed "no window titled \"Kolvia Finder v1.10.0\": $(xwininfo -root -tree | grep -F '"' || true)"
geometry=$(xwininfo -id "$window_id")
width=$(awk '/Width:/ { print $2 }' <<<"$geometry")
height=$(awk '/Height:/ { print $2 }' <<<"$geometry")
[ "$width" -ge 640 ] && [ "$height" -ge 720 ] || failed "window is ${width}x${height}, expected at least 640x720"
properties=$(xprop -id "$window_id" WM_CLASS WM_NORMAL_HINTS)
grep -qF 'WM_CLASS(STRING) = "kolvia-finder", "kolvia-finder"' <<<"$properties" || failed "WM_CLASS: $properties"
grep -qF 'program specified minimum size: 480 by 400' <<<"$properties" || failed "minimum size: $properties"
icon=$(xprop -id "$window_id" -len 64 _NET_WM_ICON)
grep -qF '_NET_WM_ICON(CARDINAL) =' <<<"$icon" || failed "the window carries no icon: $icon"

# The page draws after the answers arrive: wait until two screenshots in a row agree and show more than a few
# colours (a blank or half-drawn page does not).
shot="$results/kolvia-finder-window.png"
previous="$work/previous.png"
settled=false
for _ in $(seq 40); do
  import -window "$window_id" "$work/now.png"
  colours=$(identify -format '%k' "$work/now.png")
  if [ "$colours" -gt 50 ] && [ -f "$previous" ] &&
     [ "$(compare -metric AE "$work/now.png" "$previous" null: 2>&1 || true)" = "0" ]; then
    settled=true
    break
  fi
  cp "$work/now.png" "$previous"
  sleep 0.5
done
cp "$work/now.png" "$shot"
$settled || failed "the page did not settle into a drawn picture (last screenshot: $shot)"

# The shell logs only what it refused or could not deliver; none of that may happen on the way to the page.
if grep -E '^[0-9/]+ [0-9:]+ (refusing|delivering an event|cannot load|the web view)' "$work/log" >&2; then
  failed "the shell logged failures"
fi
# Closing the window ends the run and the process, with status 0.
"$close_window" "$window_id"
for _ in $(seq 100); do kill -0 "$session_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$session_pid" 2>/dev/null; then failed "the program still runs 10 s after its window was closed"; fi
status=0
wait "$session_pid" || status=$?
session_pid=""
rm -f "$work/app.pid"
[ "$status" -eq 0 ] || failed "the program ended with status $status after its window was closed"
echo "window ${width}x${height}, screenshot: $shot"
