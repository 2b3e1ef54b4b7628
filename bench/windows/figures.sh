#!/usr/bin/env bash
# The Windows command line's figures under Wine, each beside its floor measured the same way, and the Linux
# build's figures beside them for scale (Wine makes a bare connect sweep about 12x slower than a native one, so
# Windows is compared with Windows):
#   1. a scan of a refused loopback /20 against a bare Winsock connect loop (WSAPoll, the same addresses);
#   2. the simulator's lab /24 identified;
#   3. a 256 MiB release download (an update's first run, less a second run that finds the file cached).
# Every figure is the median of three runs, in seconds, Wine's own start-up included (given apart).
#
# Runs in a network namespace of its own, with its own Wine prefix and wineserver; needs root and Wine.
# Usage: bench/windows/figures.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]
#        (defaults build/windows and build/release; the Linux one needs kolvia-finder-cli, kolvia-devsim and
#        kolvia-release-server, the Windows one kolvia-finder-cli.exe and winsock_sweep.exe)
set -euo pipefail

windows_dir=$(realpath "${1:-build/windows}")
linux_dir=$(realpath "${2:-build/release}")

if [ -z "${KOLVIA_IN_NETNS:-}" ]; then
  netns=kolvia-wine-bench-$$
  ip netns add "$netns"
  trap 'ip netns delete "$netns"' EXIT
  ip netns exec "$netns" ip link set lo up
  status=0
  ip netns exec "$netns" unshare --mount --propagation private \
    env KOLVIA_IN_NETNS=1 "$0" "$windows_dir" "$linux_dir" || status=$?
  exit $status
fi

cli_exe=$windows_dir/bin/kolvia-finder-cli.exe
sweep_exe=$windows_dir/bin/winsock_sweep.exe
cli=$linux_dir/cli/kolvia-finder-cli
devsim=$linux_dir/tools/devsim/kolvia-devsim
release_server=$linux_dir/tools/release-server/kolvia-release-server
for f in "$cli_exe" "$sweep_exe" "$cli" "$devsim" "$release_server"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f" >&2; exit 2; }
done
release_host=$(sed -n 's/^KOLVIA_RELEASE_HOST:STRING=//p' "$windows_dir/CMakeCache.txt")
linux_release_host=$(sed -n 's/^KOLVIA_RELEASE_HOST:STRING=//p' "$linux_dir/CMakeCache.txt")
[ "$release_host" = "$linux_release_host" ] || { echo "the builds ask different release hosts" >&2; exit 2; }

work=$(mktemp -d)
pids=()
export WINEPREFIX=$work/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine_session=$(dirname "$(realpath "$0")")/../../tests/windows/wine_session.sh
cleanup() {
  "$wine_session" stop
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The Wine socket folder is mounted (in this script's own mount namespace): unmount before removing.
  umount "/tmp/.wine-$(id -u)" "$work/wine-sockets" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# This run's wineserver, in this namespace; one started outside would keep its own.
mkdir -p "$work/wine-sockets" "/tmp/.wine-$(id -u)"
mount -t tmpfs tmpfs "$work/wine-sockets"
mount --bind "$work/wine-sockets" "/tmp/.wine-$(id -u)"
"$wine_session" start
ulimit -n "$(ulimit -Hn)"

host_name=${release_host%%:*}
release_port=443
[ "$host_name" != "$release_host" ] && release_port=${release_host##*:}
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host_name" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# Seconds that "$@" takes, its output dropped; fails when the command does.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 </dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# The median of three runs of "$@".
median() {
  local runs=()
  for _ in 1 2 3; do runs+=("$(seconds "$@")"); done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}

row() {
  printf '%-58s %8s s\n' "$1" "$2"
}

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy

echo "Wine's start-up"
row "Windows: kolvia-finder-cli.exe --help" "$(median wine "$cli_exe" --help)"

echo "1. Refused loopback /20 (4096 addresses, port 22, nothing listens)"
row "Windows: kolvia-finder-cli.exe scan 127.90.0.0/20" "$(median wine "$cli_exe" scan 127.90.0.0/20 --no-releases)"
row "Windows floor: bare Winsock WSAPoll loop, 8192 in flight" \
  "$(median wine "$sweep_exe" 127.90.0.0 4096 22 8192 3000)"
row "Linux: kolvia-finder-cli scan 127.90.0.0/20" "$(median "$cli" scan 127.90.0.0/20 --no-releases)"

echo "2. The simulator's lab /24 identified (254 devices of both types)"
"$devsim" --lab 254 --subnet 127.91.0.0/24 >"$work/devsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q 'ready:' "$work/devsim.log" && break; sleep 0.1; done
grep -q 'ready:' "$work/devsim.log" || { echo "the lab did not start" >&2; exit 1; }
found=$(wine "$cli_exe" scan 127.91.0.0/24 --no-releases --json </dev/null 2>/dev/null | grep -o '"ip"' | wc -l)
row "Windows: kolvia-finder-cli.exe scan 127.91.0.0/24 ($found found)" \
  "$(median wine "$cli_exe" scan 127.91.0.0/24 --no-releases)"
found=$("$cli" scan 127.91.0.0/24 --no-releases --json </dev/null 2>/dev/null | grep -o '"ip"' | wc -l)
row "Linux: kolvia-finder-cli scan 127.91.0.0/24 ($found found)" "$(median "$cli" scan 127.91.0.0/24 --no-releases)"

echo "3. A 256 MiB release download (an update's first run less a second, cached one)"
release=kolvia-halvo-2.5.0-amd64.tar
"$release_server" --listen "127.0.0.1:$release_port" --name "$host_name" --ca-out "$work/ca.pem" \
  --generate "/Kolvia/Halvo/$release=256M" >"$work/release-server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ca.pem" ] && break; sleep 0.1; done
export CURL_CA_BUNDLE=$work/ca.pem
# A Halvo at 127.91.0.2 takes the tar; its cache is cleared before each first run.
windows_cache="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Kolvia Finder/releases"
linux_cache=$work/linux-cache
halvo=$(wine "$cli_exe" scan 127.91.0.0/29 --no-releases --json </dev/null 2>/dev/null |
  python3 -c 'import json,sys; print(next(d["ip"] for d in json.load(sys.stdin) if d["type"]=="Halvo"))')
update_windows() { wine "$cli_exe" update "$halvo" Halvo "$release"; }
update_linux() { XDG_CACHE_HOME=$linux_cache "$cli" update "$halvo" Halvo "$release"; }
fresh_windows() { rm -rf "$windows_cache" && update_windows; }
fresh_linux() { rm -rf "$linux_cache" && update_linux; }
first=$(median fresh_windows)
cached=$(median update_windows)
row "Windows: update, file downloaded" "$first"
row "Windows: update, file cached" "$cached"
row "Windows: the download" "$(awk -v a="$first" -v b="$cached" 'BEGIN { printf "%.3f", a - b }')"
first=$(median fresh_linux)
cached=$(median update_linux)
row "Linux: update, file downloaded" "$first"
row "Linux: update, file cached" "$cached"
row "Linux: the download" "$(awk -v a="$first" -v b="$cached" 'BEGIN { printf "%.3f", a - b }')"
