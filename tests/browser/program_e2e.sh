#!/usr/bin/env bash
# The real kolvia-finder --serve driven by Chromium (web/e2e/program.e2e.test.js): simulated devices and the
# local release server on loopback addresses, everything inside a network namespace of the script's own (ports
# 22, 80 and 443 are free there, and nothing leaves the machine) and a mount namespace whose hosts file sends
# the program's release host to the local release server. Then Ctrl-C must end the program with status 0.
#
# With --wine, the program is the Windows build's kolvia-finder.exe, run under Wine in a Wine prefix of the
# script's own whose wineserver lives in these namespaces (the wineserver owns the program's sockets), and the
# simulator and the release server are the Linux ones: the page in Chromium on Linux talks to the Windows
# program's loopback bridge.
#
# Needs root (namespaces, low ports), Chromium and the page's npm packages.
# Usage: program_e2e.sh [--wine] <kolvia-finder> <kolvia-devsim> <kolvia-release-server> <release host> <web dir>
set -euo pipefail

wine=""
if [ "${1:-}" = "--wine" ]; then
  wine=--wine
  shift
fi
program=$(realpath "$1")
devsim=$(realpath "$2")
release_server=$(realpath "$3")
release_host=$4
web=$(realpath "$5")

if [ -z "${KOLVIA_IN_NETNS:-}" ]; then
  netns=kolvia-e2e-$$
  ip netns add "$netns"
  trap 'ip netns delete "$netns"' EXIT
  ip netns exec "$netns" ip link set lo up
  status=0
  ip netns exec "$netns" unshare --mount --propagation private \
    env KOLVIA_IN_NETNS=1 "$0" $wine "$program" "$devsim" "$release_server" "$release_host" "$web" || status=$?
  exit $status
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$wine" ]; then
    wineserver -k >/dev/null 2>&1 || true
    umount "/tmp/.wine-$(id -u)" "$work/wine-sockets" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failed() {
  echo "FAILED: $*" >&2
  for log in program devsim release-server taskkill; do
    echo "--- $log log ---" >&2
    tail -n 40 "$work/$log.log" >&2 || true
  done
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

# The release host, as the program was built to ask for it, resolves to the release server here only.
host_name=${release_host%%:*}
release_port=443
[ "$host_name" != "$release_host" ] && release_port=${release_host##*:}
if [ "$host_name" != "127.0.0.1" ]; then
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host_name" >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
fi

"$release_server" --listen "127.0.0.1:$release_port" --name "$host_name" --ca-out "$work/ca.pem" \
  --generate /Kolvia/Lumox/Lumox_v10.10.12-x86-64.img.gz=4M \
  --generate /Kolvia/Halvo/kolvia-halvo-1.10.11-amd64.tar=4M \
  >"$work/release-server.log" 2>&1 &
pids+=($!)

# A subnet where nothing answers: its connects wait for the scan's whole time limit unless the scan is cancelled.
# It lies behind a router that does not exist, on a link (a veth pair, both ends in this namespace) where
# nobody answers for it, so no packet leaves the namespace.
ip link add kolvia-s0 type veth peer name kolvia-s1
ip addr add 10.76.0.1/30 dev kolvia-s0
ip link set kolvia-s0 up
ip link set kolvia-s1 up
ip route add 10.77.0.0/28 via 10.76.0.2 dev kolvia-s0

cat >"$work/devices.json" <<JSON
{
  "storeDir": "$work/uploads",
  "devices": [
    {"ip": "127.100.100.200", "type": "Lumox", "version": "10.10.11", "hostname": "lumox-200"},
    {"ip": "127.100.100.201", "type": "Halvo", "version": "1.10.10", "flavour": "legacy"},
    {"ip": "127.100.100.202", "type": "Lumox", "version": "10.10.12", "hostname": "lumox-202"}
  ]
}
JSON
"$devsim" --config "$work/devices.json" >"$work/devsim.log" 2>&1 &
pids+=($!)
wait_for "$work/devsim.log" 'ready:' 30
for _ in $(seq 100); do [ -s "$work/ca.pem" ] && break; sleep 0.1; done
[ -s "$work/ca.pem" ] || failed "the release server did not start"

mkdir -p "$work/home"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
run=()
if [ -n "$wine" ]; then
  # A wineserver started outside would keep its own namespace: this run's Wine finds only its own.
  export WINEPREFIX=$work/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  mkdir -p "$work/wine-sockets" "/tmp/.wine-$(id -u)" "$WINEPREFIX"
  mount -t tmpfs tmpfs "$work/wine-sockets"
  mount --bind "$work/wine-sockets" "/tmp/.wine-$(id -u)"
  # The test prefix: windows without a display (taskkill's close request below reaches the program through one),
  # and no address the page asks to open reaches the Linux desktop through Wine's own handler.
  "$(dirname "$(realpath "$0")")/../windows/wine_session.sh" start
  run=(wine)
fi
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  CURL_CA_BUNDLE="$work/ca.pem" KOLVIA_SHELL_TRACE=1 \
  "${run[@]}" "$program" --serve >"$work/stdout" 2>"$work/program.log" &
program_pid=$!
pids+=($program_pid)
wait_for "$work/stdout" 'http://127.0.0.1:' 30
url=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$work/stdout")

status=0
(cd "$web" && KOLVIA_URL="$url" KOLVIA_LOG="$work/program.log" KOLVIA_SUBNET=127.100.100.192/28 \
  KOLVIA_SLOW_SUBNET=10.77.0.0/28 KOLVIA_UPDATE_IP=127.100.100.200 \
  node --test-reporter=spec e2e/program.e2e.test.js) || status=$?
[ "$status" -eq 0 ] || failed "the end-to-end script failed"

# --serve ends on Ctrl-C only, with status 0. Under Wine a window program with its output redirected has no
# console for Ctrl-C to reach; what Windows sends it instead is taskkill's close request.
if [ -n "$wine" ]; then
  wine taskkill /IM "$(basename "$program")" >"$work/taskkill.log" 2>&1 </dev/null || failed "taskkill failed"
else
  kill -INT "$program_pid"
fi
for _ in $(seq 50); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && failed "the program still runs 5 s after Ctrl-C"
exit_status=0
wait "$program_pid" || exit_status=$?
[ "$exit_status" -eq 0 ] || failed "the program ended with status $exit_status after Ctrl-C"

if [ -n "$wine" ]; then
  # Started from a terminal, the window program takes that console: the address appears there, and Ctrl-C
  # pressed on it (Wine turns it into the console's CTRL_C_EVENT) ends the program with status 0.
  python3 - wine "$program" --serve >"$work/terminal" <<'PY' || failed "the program could not be run on a terminal"
import os, pty, re, select, sys, time
pid, master = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
output = bytearray()
# The text as printed: the console's own line breaks (it wraps at its width) and control sequences left out.
def text():
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|[\r\n]", b"", bytes(output))
def read_until(done, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not done():
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            output.extend(chunk)
read_until(lambda: b"Ctrl-C ends it." in text(), 30)
shown = re.search(rb"Kolvia Finder serves its window at  http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64}Open it", text())
shown = shown is not None and b"Ctrl-C ends it." in text()
# A second, as a user reads the address before pressing Ctrl-C (once, a Ctrl-C pressed the moment the address
# appeared was not followed by the program's end; not reproduced since, so the cause is not known).
read_until(lambda: False, 1)
pressed = time.monotonic()
os.write(master, b"\x03")
status = None
while time.monotonic() - pressed < 10:
    read_until(lambda: False, 0.2)
    ended, code = os.waitpid(pid, os.WNOHANG)
    if ended:
        status = os.waitstatus_to_exitcode(code)
        break
if status is None:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print("shown" if shown else "not shown", status)
PY
  read -r shown status <"$work/terminal"
  [ "$shown" = shown ] || failed "the terminal did not show the address"
  [ "$status" = 0 ] || failed "Ctrl-C on the terminal ended the program with status $status (None: not within 10 s)"
fi
echo "program end-to-end passed"
