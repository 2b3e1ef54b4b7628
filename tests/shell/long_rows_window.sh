#!/usr/bin/env bash
# Screenshots of the real window (WebKitGTK, which lays text out otherwise than Chromium) with the longest
# realistic rows and every state of the Update cell, in the light and the dark theme, driven from the keyboard
# the way a user would: add the subnet, scan, Tab to each offer, Enter to open the dialog, Enter to confirm.
# Simulated devices and a release server run on 127.100.100.x inside a network namespace of the script's own,
# so nothing leaves the machine and ports 22 and 80 are free. A check to look at, not a test: it asserts only
# that the program got that far.
#
# Needs root (network namespace, ports 22 and 80), Xvfb, xdotool and ImageMagick, and a build whose release
# host is the local release server:
#   cmake --preset dev -B build/dev-lab -DKOLVIA_RELEASE_HOST=127.0.0.1:8443
#   cmake --build build/dev-lab --target kolvia-finder kolvia-devsim kolvia-release-server
# Usage: long_rows_window.sh <build dir> <results dir>
set -euo pipefail

build=$(realpath "$1")
results=$(realpath -m "$2")
here=$(dirname "$(realpath "$0")")

# Runs the rest inside a fresh network namespace, which is removed afterwards.
if [ -z "${KOLVIA_IN_NETNS:-}" ]; then
  netns=kolvia-rows-$$
  ip netns add "$netns"
  trap 'ip netns delete "$netns"' EXIT
  ip netns exec "$netns" ip link set lo up
  status=0
  ip netns exec "$netns" env KOLVIA_IN_NETNS=1 "$0" "$build" "$results" || status=$?
  exit $status
fi

mkdir -p "$results"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for _ in $(seq 20); do rm -rf "$work" 2>/dev/null && break; sleep 0.1; done
}
trap cleanup EXIT

failed() {
  echo "FAILED: $*" >&2
  echo "--- program log ---" >&2
  cat "$work/log" >&2 || true
  exit 1
}

# Waits (at most $3 seconds) for a line of file $1 that holds the fixed string $2.
wait_for() {
  local file=$1 text=$2 limit=$3
  for _ in $(seq $((limit * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  failed "no line with \"$text\" in $file"
}

# The newest releases. The raucb file's download stalls, so that its device stays at "Downloading n%".
"$build/tools/release-server/kolvia-release-server" --listen 127.0.0.1:8443 --ca-out "$work/ca.pem" \
  --generate /Kolvia/Lumox/Lumox_v10.10.12-x86-64.img.gz=64M \
  --generate /Kolvia/Halvo/kolvia-halvo-1.10.11-amd64.tar=8M \
  --generate /Kolvia/Halvo/halvo-upgrade-to-2-10.10.11.halvoimg=8M \
  --generate /Kolvia/Halvo/halvo_ab-10.10.12.raucb=64M \
  --fault /Kolvia/Halvo/halvo_ab-10.10.12.raucb=stall \
  >"$work/release-server.log" 2>&1 &
pids+=($!)

# One row per state of the Update cell; the comments say which.
cat >"$work/devices.json" <<EOF
{
  "storeDir": "$work/uploads",
  "devices": [
    {"ip": "127.100.100.200", "type": "Lumox", "version": "10.10.11-rc1", "hostname": "lumox-production-line-07-bay-12"},
    {"ip": "127.100.100.201", "type": "Halvo", "version": "1.10.11-rc1", "flavour": "legacy"},
    {"ip": "127.100.100.202", "type": "Lumox", "version": "10.10.12", "hostname": "lumox-production-line-07-bay-120"},
    {"ip": "127.100.100.203", "type": "Halvo", "version": "2.10.11-rc1", "flavour": "ab"},
    {"ip": "127.100.100.204", "type": "Lumox", "version": "10.10.10", "hostname": "lumox-production-line-08-bay-01",
     "httpFault": {"kind": "slow", "delayMs": 600000, "only": ["/upload/upgrade"]}},
    {"ip": "127.100.100.205", "type": "Lumox", "version": "10.10.10", "hostname": "lumox-production-line-08-bay-02"},
    {"ip": "127.100.100.206", "type": "Lumox", "version": "10.10.10", "hostname": "lumox-production-line-08-bay-03",
     "httpFault": {"kind": "error500", "only": ["/upload/upgrade"]}},
    {"ip": "127.100.100.207", "type": "Halvo", "version": null}
  ]
}
EOF
# .200 offers an update, .201 the move, .202 is up to date; .203 will be downloading, .204 sending,
# .205 installing, .206 failed (the alert); .207 reports no version.
"$build/tools/devsim/kolvia-devsim" --config "$work/devices.json" >"$work/devsim.log" 2>&1 &
pids+=($!)
wait_for "$work/devsim.log" 'ready:' 30
for _ in $(seq 100); do [ -s "$work/ca.pem" ] && break; sleep 0.1; done

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || failed "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
mkdir -p "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config" GTK_A11Y=none NO_AT_BRIDGE=1 KOLVIA_SHELL_TRACE=1
export CURL_CA_BUNDLE="$work/ca.pem"

dbus-run-session -- "$build/shell/kolvia-finder" >"$work/stdout" 2>"$work/log" &
pids+=($!)
wait_for "$work/log" 'bridge: main.App.Subnets answered' 60
window=$(xwininfo -root -tree | awk '/"Kolvia Finder v/ { print $1; exit }')
[ -n "$window" ] || failed "no window"
xdotool windowfocus --sync "$window"
sleep 1

# $@: keys, each pressed once, with time for the page to follow.
press() {
  for key in "$@"; do
    xdotool key --clearmodifiers "$key"
    sleep 0.4
  done
}
tabs() { for _ in $(seq "$1"); do press Tab; done; }
shot() {
  sleep "${2:-2}"
  import -window "$window" "$results/$1"
  echo "screenshot: $results/$1"
}

# Subnet select, "Add subnet": the dialog opens with the focus in its field.
tabs 2
press Return
xdotool type --delay 50 '127.100.100.192/28'
press Return
wait_for "$work/log" 'bridge: main.App.ValidateCIDR answered' 10
sleep 1
# The dialog hands the focus back to "Add subnet"; the next stop is Scan.
tabs 1
press Return
wait_for "$work/log" 'bridge: main.App.Scan answered' 60
wait_for "$work/log" 'bridge: main.App.LatestReleases answered' 30
sleep 1

# From Scan: the filter, then each row followed by its offer. The 12th stop is .205's offer.
tabs 12
press Return Return
wait_for "$work/log" 'bridge: main.App.Update answered' 60
# The focus is on .205's Update cell; .206's offer is two stops on.
tabs 2
press Return Return
sleep 3
# Back from .206's cell: its row, .205's row (no offer any more), .204's offer.
press shift+Tab shift+Tab shift+Tab
press Return Return
sleep 3
# Back from .204's cell: its row, then .203's offer.
press shift+Tab shift+Tab
press Return Return
shot long-rows-window-light.png 5

# On from .203's cell: rows .204, .205, .206, .206's offer (back after the failure), row .207, the theme button.
tabs 6
press Return
shot long-rows-window-dark.png 3

# The tooltip of a cut hostname (row .204's), which is a window of its own: taken from the screen around the
# program's window.
# The cell sets its tooltip when the pointer enters it; the web view shows it after the pointer has moved on it.
xdotool mousemove --window "$window" 180 495
sleep 0.5
xdotool mousemove --window "$window" 185 499
sleep 3
left=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ { print $4 }')
top=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ { print $4 }')
import -window root -crop "800x760+$left+$top" "$results/long-rows-window-tooltip.png"
echo "screenshot: $results/long-rows-window-tooltip.png"

grep -E '^[0-9/]+ [0-9:]+ (refusing|delivering an event|cannot load|the web view)' "$work/log" >&2 &&
  failed "the shell logged failures"
echo "done"
