#!/usr/bin/env bash
# Figures of the Windows build's kolvia-finder.exe --serve under Wine, in a Wine prefix of its own whose
# wineserver runs in a network namespace of the script's own:
#   - the program's resident memory at rest, before any page and again 5 s after 1,000 calls with the page open;
#     Wine's own processes of the prefix (wineserver, services, the console host, ...) reported separately (their
#     summed PSS);
#   - a call's round trip: median and p99 of 1,000 Version calls from the page in headless Chromium on Linux
#     (round_trip.mjs), against the program under Wine.
# Usage: bench/browser/figures_windows.sh [Windows build dir, default build/windows] (as root)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
build=$(realpath "${1:-$root/build/windows}")

if [ -z "${KOLVIA_IN_NETNS:-}" ]; then
  netns=kolvia-figures-win-$$
  ip netns add "$netns"
  trap 'ip netns delete "$netns"' EXIT
  ip netns exec "$netns" ip link set lo up
  status=0
  ip netns exec "$netns" env KOLVIA_IN_NETNS=1 "$0" "$build" || status=$?
  exit $status
fi

program=$build/bin/kolvia-finder.exe
export WINEPREFIX=$build/wine-prefix-figures WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine_session=$root/tests/windows/wine_session.sh
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$wine_session" stop
  rm -rf "$work"
}
trap cleanup EXIT
"$wine_session" start

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# Summed proportional set size (MiB) of this prefix's Wine processes other than pid $1.
wine_pss() {
  local total=0 pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = "$1" ] && continue
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    total=$((total + $({ awk '/^Pss:/ { print $2 }' "$dir/smaps_rollup"; } 2>/dev/null || echo 0)))
  done
  awk -v kb="$total" 'BEGIN { printf "%.1f", kb / 1024 }'
}

# The page asks for the newest releases at start; every request goes to a closed port instead.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
unset NO_PROXY no_proxy
wine "$program" --serve >"$work/serve.out" 2>"$work/serve.log" &
serve_pid=$!
pids+=($serve_pid)
for _ in $(seq 300); do grep -q token= "$work/serve.out" && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$work/serve.out") || {
  cat "$work/serve.log" >&2
  exit 1
}
sleep 5
echo "kolvia-finder.exe --serve under Wine: at rest before any page $(rss_mib "$serve_pid") MiB RSS;" \
  "Wine's own processes $(wine_pss "$serve_pid") MiB PSS"

mkfifo "$work/hold"
(cd "$root/web" && node "$here/round_trip.mjs" "$url" <"$work/hold" >"$work/round-trip.out") &
node_pid=$!
pids+=($node_pid)
exec 4>"$work/hold"
for _ in $(seq 1200); do grep -q '^ready' "$work/round-trip.out" 2>/dev/null && break; sleep 0.1; done
grep -F 'loopback bridge' "$work/round-trip.out" | sed 's/^/kolvia-finder.exe under Wine, /'
sleep 5
echo "kolvia-finder.exe --serve under Wine: at rest after those calls, the page open $(rss_mib "$serve_pid") MiB RSS"
echo done >&4
exec 4>&-
wait "$node_pid" || true
# A window program whose output is redirected has no console for Ctrl-C: Windows' close request ends it.
wine taskkill /IM kolvia-finder.exe >/dev/null 2>&1 </dev/null || true
wait "$serve_pid" || true
