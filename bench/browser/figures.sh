#!/usr/bin/env bash
# Figures of the page in a browser next to the program's own WebKit window:
#   - the program's resident memory at rest (5 s after the page has loaded), for the window, --browser and
#     --serve; the browser's and the web view's own processes reported separately (their summed PSS);
#   - the time from the program's start to the page's first call (Version, which the page makes once it is
#     mounted, its first render done), for the window and for --browser with Chromium in app mode;
#   - a call's round trip (median and p99 of 1,000 Version calls) over each bridge.
# Runs inside a network namespace of its own, on a private Xvfb display, as root (Chromium then needs
# --no-sandbox, which a stand-in "chromium" on PATH adds).
# Usage: bench/browser/figures.sh [build dir, default build/release]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
build=$(realpath "${1:-$root/build/release}")

if [ -z "${KOLVIA_IN_NETNS:-}" ]; then
  netns=kolvia-figures-$$
  ip netns add "$netns"
  trap 'ip netns delete "$netns"' EXIT
  ip netns exec "$netns" ip link set lo up
  status=0
  ip netns exec "$netns" env KOLVIA_IN_NETNS=1 "$0" "$build" || status=$?
  exit $status
fi

program=$build/shell/kolvia-finder
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The web views may still be flushing their caches for a moment.
  for _ in $(seq 20); do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")" GTK_A11Y=none NO_AT_BRIDGE=1 KOLVIA_SHELL_TRACE=1
unset WAYLAND_DISPLAY
# The page asks for the newest releases at start; every request goes to a closed port instead.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
unset NO_PROXY no_proxy

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Waits (at most 60 s) for a line of $1 holding $2; prints the time it was seen, in ms.
seen_at() {
  for _ in $(seq 6000); do
    if grep -qF -- "$2" "$1" 2>/dev/null; then now_ms; return 0; fi
    sleep 0.01
  done
  echo "no \"$2\" in $1" >&2
  cat "$1" >&2
  exit 1
}
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# Summed proportional set size (MiB) of the processes whose command line holds $1, but not of pid $2.
pss_of() {
  local total=0 pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = "${2:-}" ] && continue
    { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -qF -- "$1" || continue
    total=$((total + $({ awk '/^Pss:/ { print $2 }' "$dir/smaps_rollup"; } 2>/dev/null || echo 0)))
  done
  awk -v kb="$total" 'BEGIN { printf "%.1f", kb / 1024 }'
}
fresh_home() {
  rm -rf "$work/home"
  mkdir -p "$work/home"
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
  export XDG_CONFIG_HOME="$work/home/config"
}
# Ends the processes whose command line holds $1 (the browser of a run, by its profile folder), one by one.
end_holding() {
  for dir in /proc/[0-9]*; do
    { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -qF -- "$1" && kill "${dir#/proc/}" 2>/dev/null || true
  done
}

# The program's own window.
fresh_home
start=$(now_ms)
dbus-run-session -- "$program" 2>"$work/window.log" &
session=$!
pids+=($session)
first=$(seen_at "$work/window.log" 'bridge: main.App.Version called')
seen_at "$work/window.log" 'bridge: main.App.Subnets answered' >/dev/null
sleep 5
window_pid=$(pgrep -P "$session" -xf "$program" | head -n1)
window_rss=$(rss_mib "$window_pid")
webkit_pss=$(pss_of "WebKit" "$window_pid")
echo "WebKit window: start to the page's first call $((first - start)) ms; program at rest ${window_rss} MiB RSS;" \
  "its WebKit processes ${webkit_pss} MiB PSS"
kill "$window_pid"
wait "$session" 2>/dev/null || true

# --browser with Chromium in app mode (headed, on the display).
fresh_home
mkdir -p "$work/bin"
cat >"$work/bin/chromium" <<SH
#!/bin/sh
exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --disable-sync "\$@"
SH
chmod +x "$work/bin/chromium"
start=$(now_ms)
PATH="$work/bin:$PATH" "$program" --browser 2>"$work/browser.log" &
browser_program=$!
pids+=($browser_program)
first=$(seen_at "$work/browser.log" 'bridge: main.App.Version called')
seen_at "$work/browser.log" 'bridge: main.App.Subnets answered' >/dev/null
sleep 5
browser_rss=$(rss_mib "$browser_program")
chromium_pss=$(pss_of "$XDG_DATA_HOME/kolvia-finder/browser")
echo "--browser (Chromium app window): start to the page's first call $((first - start)) ms;" \
  "program at rest ${browser_rss} MiB RSS; Chromium ${chromium_pss} MiB PSS"
end_holding "$XDG_DATA_HOME/kolvia-finder/browser"
for _ in $(seq 100); do kill -0 "$browser_program" 2>/dev/null || break; sleep 0.1; done
kill -0 "$browser_program" 2>/dev/null && echo "note: --browser still ran after its browser ended" >&2
wait "$browser_program" 2>/dev/null || true

# --serve and the loopback round trip from headless Chromium; no trace lines, which would cost time of their own.
unset KOLVIA_SHELL_TRACE
fresh_home
"$program" --serve >"$work/serve.out" 2>"$work/serve.log" &
serve_pid=$!
pids+=($serve_pid)
for _ in $(seq 100); do grep -q token= "$work/serve.out" && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$work/serve.out")
mkfifo "$work/hold"
(cd "$root/web" && node "$here/round_trip.mjs" "$url" <"$work/hold" >"$work/round-trip.out") &
node_pid=$!
pids+=($node_pid)
exec 4>"$work/hold"
for _ in $(seq 1200); do grep -q '^ready' "$work/round-trip.out" 2>/dev/null && break; sleep 0.1; done
grep -F 'loopback bridge' "$work/round-trip.out"
sleep 5
echo "--serve: program at rest after those calls $(rss_mib "$serve_pid") MiB RSS"
echo done >&4
exec 4>&-
wait "$node_pid" || true
kill -INT "$serve_pid"
wait "$serve_pid" || true

# The WebKit bridge's round trip.
fresh_home
dbus-run-session -- "$build/bench/browser/gtk_round_trip" 2>/dev/null
