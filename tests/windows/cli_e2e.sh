#!/usr/bin/env bash
# kolvia-finder-cli.exe under Wine against the Linux device simulator and release server: a scan of a lab subnet
# (the exact device list), the newest releases over HTTPS, an update of a Lumox and of a Halvo device (each upload
# compared byte for byte with the release file), update-all --dry-run, and Ctrl-C during a scan.
#
# Everything runs inside a network namespace of the script's own (ports 22, 80 and 443 are free there, and
# nothing leaves the machine) with its own Wine prefix and wineserver (the wineserver owns the sockets, so it must
# live in the namespace), and a mount namespace whose hosts file sends the program's release host to the local
# release server.
#
# Needs root (namespaces, low ports) and Wine.
# Usage: cli_e2e.sh <kolvia-finder-cli.exe> <kolvia-devsim> <kolvia-release-server> <release host>
set -euo pipefail

cli=$(realpath "$1")
devsim=$(realpath "$2")
release_server=$(realpath "$3")
release_host=$4

if [ -z "${KOLVIA_IN_NETNS:-}" ]; then
  netns=kolvia-wine-e2e-$$
  ip netns add "$netns"
  trap 'ip netns delete "$netns"' EXIT
  ip netns exec "$netns" ip link set lo up
  status=0
  ip netns exec "$netns" unshare --mount --propagation private \
    env KOLVIA_IN_NETNS=1 "$0" "$cli" "$devsim" "$release_server" "$release_host" || status=$?
  exit $status
fi

work=$(mktemp -d)
pids=()
export WINEPREFIX=$work/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine_session=$(dirname "$(realpath "$0")")/wine_session.sh
cleanup() {
  "$wine_session" stop
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The Wine socket folder is mounted (in this script's own mount namespace): unmount before removing.
  umount "/tmp/.wine-$(id -u)" "$work/wine-sockets" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failed() {
  echo "FAILED: $*" >&2
  for log in devsim release-server cli.out cli.err; do
    echo "--- $log ---" >&2
    tail -n 40 "$work/$log" >&2 || true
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

# A wineserver started outside would keep its own namespace: this run's Wine finds only its own.
mkdir -p "$work/wine-sockets" "/tmp/.wine-$(id -u)"
mount -t tmpfs tmpfs "$work/wine-sockets"
mount --bind "$work/wine-sockets" "/tmp/.wine-$(id -u)"
"$wine_session" start
ulimit -n "$(ulimit -Hn)"

# The release host, as the program was built to ask for it, resolves to the release server here only.
host_name=${release_host%%:*}
release_port=443
[ "$host_name" != "$release_host" ] && release_port=${release_host##*:}
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host_name" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

lumox_release=Lumox_v1.9.2-x86-64.img.gz
halvo_release=kolvia-halvo-2.5.0-amd64.tar
"$release_server" --listen "127.0.0.1:$release_port" --name "$host_name" --ca-out "$work/ca.pem" \
  --generate "/Kolvia/Lumox/$lumox_release=3M" --generate "/Kolvia/Halvo/$halvo_release=5M" \
  >"$work/release-server" 2>&1 &
pids+=($!)

cat >"$work/devices.json" <<JSON
{
  "storeDir": "$work/uploads",
  "devices": [
    {"ip": "127.88.0.11", "type": "Lumox", "version": "1.8.2", "hostname": "lumox-011", "mac": "02:4b:56:01:00:0b"},
    {"ip": "127.88.0.12", "type": "Halvo", "version": "2.3.0", "flavour": "ab", "mac": "02:4b:56:02:00:0c"},
    {"ip": "127.88.0.40", "type": "Lumox", "version": "1.9.2", "hostname": "lumox-040", "mac": "02:4b:56:01:00:28"},
    {"ip": "127.88.0.200", "type": "Host"}
  ]
}
JSON
# Verbose: the Ctrl-C step below reads from the requests' log when the lab is identified.
"$devsim" --config "$work/devices.json" --verbose >"$work/devsim" 2>&1 &
pids+=($!)
wait_for "$work/devsim" 'ready:' 30
for _ in $(seq 100); do [ -s "$work/ca.pem" ] && break; sleep 0.1; done
[ -s "$work/ca.pem" ] || failed "the release server did not start"

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
export CURL_CA_BUNDLE=$work/ca.pem

# Runs the CLI under Wine with the given arguments; its output goes to cli.out and cli.err, its status to $status.
run_cli() {
  status=0
  timeout 120 wine "$cli" "$@" >"$work/cli.out" 2>"$work/cli.err" </dev/null || status=$?
}

# The JSON texts $1 and $2 hold the same value.
same_json() {
  python3 -c 'import json,sys; sys.exit(json.loads(sys.argv[1]) != json.loads(sys.argv[2]))' "$1" "$2"
}

echo "scan of the lab subnet"
run_cli scan 127.88.0.0/24 --json --no-releases
[ "$status" -eq 0 ] || failed "scan ended with status $status"
expected='[
  {"ip":"127.88.0.11","mac":"02:4b:56:01:00:0b","type":"Lumox","version":"1.8.2","hostname":"lumox-011","osImage":""},
  {"ip":"127.88.0.12","mac":"02:4b:56:02:00:0c","type":"Halvo","version":"2.3.0","hostname":"","osImage":"ab"},
  {"ip":"127.88.0.40","mac":"02:4b:56:01:00:28","type":"Lumox","version":"1.9.2","hostname":"lumox-040","osImage":""}
]'
same_json "$(cat "$work/cli.out")" "$expected" || failed "scan listed $(cat "$work/cli.out")"

echo "releases over HTTPS"
run_cli releases --json
[ "$status" -eq 0 ] || failed "releases ended with status $status"
grep -qF "\"name\":\"$lumox_release\"" "$work/cli.out" || failed "no $lumox_release in the releases"
grep -qF "\"name\":\"$halvo_release\"" "$work/cli.out" || failed "no $halvo_release in the releases"

# The release file as the release server serves it, fetched by Linux's curl.
fetch() {
  curl -fsS --cacert "$work/ca.pem" -o "$work/$2" "https://$release_host$1/$2"
}
fetch /Kolvia/Lumox "$lumox_release"
fetch /Kolvia/Halvo "$halvo_release"

echo "update of a Lumox device"
run_cli update 127.88.0.11 Lumox "$lumox_release"
[ "$status" -eq 0 ] || failed "update of the Lumox ended with status $status"
cmp "$work/$lumox_release" "$work/uploads/127.88.0.11/$lumox_release" || failed "the Lumox upload differs"

echo "update of a Halvo device"
run_cli update 127.88.0.12 Halvo "$halvo_release"
[ "$status" -eq 0 ] || failed "update of the Halvo ended with status $status"
cmp "$work/$halvo_release" "$work/uploads/127.88.0.12/$halvo_release" || failed "the Halvo upload differs"

echo "update-all --dry-run"
run_cli update-all 127.88.0.0/24 --dry-run --json
[ "$status" -eq 0 ] || failed "update-all --dry-run ended with status $status"
# Both updated devices now report the newest versions: nothing is planned, and nothing was uploaded again.
python3 - "$work/cli.out" <<'PY' || failed "update-all --dry-run planned $(cat "$work/cli.out")"
import json, sys
plan = json.load(open(sys.argv[1]))
assert all(row["status"] != "planned" for row in plan), plan
PY
[ "$(find "$work/uploads" -type f | wc -l)" -eq 2 ] || failed "update-all --dry-run uploaded something"

echo "Ctrl-C during a scan"
# A /16 where nothing answers, behind a router that does not exist, on a link where nobody answers for it: each
# wave of connects waits for the scan's whole time limit, so the scan would take eight of them (about 25 s).
ip link add kolvia-w0 type veth peer name kolvia-w1
ip addr add 10.76.0.1/30 dev kolvia-w0
ip link set kolvia-w0 up
ip link set kolvia-w1 up
ip route add 10.77.0.0/16 via 10.76.0.2 dev kolvia-w0
# Ctrl-C as a user presses it: on the terminal the program runs in (Wine turns it into the console's CTRL_C_EVENT;
# a process without a terminal gets none). Prints the milliseconds from the key to the program's end, and its
# status; the terminal's output goes to cli.out.
python3 - "$work/cli.out" "$work/devsim" "$(stat -c %s "$work/devsim")" \
  wine "$cli" scan 127.88.0.0/24 10.77.0.0/16 --no-releases >"$work/ctrl-c" <<'PY' ||
import os, pty, re, select, sys, time
out_path, devsim_log, devsim_offset, argv = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
# Each lab device's last query of a scan, as the simulator logs it.
last_queries = [b"127.88.0.11 Lumox: POST /api getHostname", b"127.88.0.12 Halvo: POST /api getImageInfo",
                b"127.88.0.40 Lumox: POST /api getHostname"]
def lab_identified():
    with open(devsim_log, "rb") as log:
        log.seek(devsim_offset)
        seen = log.read()
    return all(query in seen for query in last_queries)
pid, master = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
output = bytearray()
def read_for(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return False
            if not chunk:
                return False
            output.extend(chunk)
    return True
# Wine's start (slow on a busy machine) until the progress bar shows, then the lab identified (its last answers
# read by the program a moment after the simulator logs them) while the silent /16 is under way.
started = time.monotonic()
while b"%" not in output and time.monotonic() - started < 60 and read_for(0.2):
    pass
while not lab_identified() and time.monotonic() - started < 60 and read_for(0.2):
    pass
read_for(1)
pressed = time.monotonic()
os.write(master, b"\x03")
while read_for(0.2):
    if time.monotonic() - pressed > 30:
        os.kill(pid, 9)
        break
_, status = os.waitpid(pid, 0)
# Wine's console draws on the terminal with escape sequences (a space may come as "erase, cursor right"): keep the
# text a user would read.
text = output.decode("utf-8", "replace")
text = re.sub(r"\x1b\[K", "", text)
text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
open(out_path, "w").write(text)
print(int((time.monotonic() - pressed) * 1000), os.waitstatus_to_exitcode(status))
PY
  failed "the scan could not be run on a terminal"
read -r elapsed_ms status <"$work/ctrl-c"
grep -qF "Scan cancelled" "$work/cli.out" || failed "the scan did not say it was cancelled"
grep -qF "127.88.0.11" "$work/cli.out" || failed "the cancelled scan did not list the devices it had found"
[ "$elapsed_ms" -lt 8000 ] || failed "the scan ended ${elapsed_ms} ms after Ctrl-C"
echo "Ctrl-C ended the scan after ${elapsed_ms} ms with status $status"

echo "Windows command line end-to-end passed"
