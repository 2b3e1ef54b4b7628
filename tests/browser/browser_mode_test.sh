#!/usr/bin/env bash
# kolvia-finder --browser with stand-ins for the browser: a "chromium" that records how it was started, loads
# the page's address as a browser would (the token once, then the cookie) and holds the page's stream open for
# a moment before it exits; and, with no Chromium-family browser installed, an "xdg-open" that does the same.
# The program must start the one or the other with the right arguments and end with status 0 when the window
# has gone: at once with its browser, or 10 s after the last page left when it started none.
# Usage: browser_mode_test.sh <kolvia-finder>
set -euo pipefail

program=$(realpath "$1")
work=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failed() {
  echo "FAILED: $*" >&2
  echo "--- program log ---" >&2
  cat "$work/log" >&2 || true
  exit 1
}

# A stand-in browser: $1 is the address to load. Follows the first visit's redirect with a cookie jar, loads
# the bridge script, then holds the event stream open for 2 s.
cat >"$work/page.sh" <<'SH'
#!/bin/sh
PATH=/usr/bin:/bin  # the program's PATH holds only the stand-in
url=$1
jar=$(dirname "$0")/cookies
origin=$(echo "$url" | sed -E 's#^(http://[^/]+)/.*#\1#')
/usr/bin/curl --noproxy '*' -sf -c "$jar" -b "$jar" -L -o /dev/null "$url" || exit 3
/usr/bin/curl --noproxy '*' -sf -b "$jar" -o /dev/null "$origin/kolvia-bridge.js" || exit 4
/usr/bin/timeout 2 /usr/bin/curl --noproxy '*' -s -N -b "$jar" -d "" -H "Origin: $origin" -H "X-Kolvia-Session: stand-in" \
  -H "Sec-Fetch-Site: same-origin" "$origin/bridge/events" >"$(dirname "$0")/stream" || true
SH
mkdir -p "$work/with-chromium" "$work/without"
cat >"$work/with-chromium/chromium" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$work/chromium-args"
for arg in "\$@"; do
  case "\$arg" in --app=*) exec /bin/sh "$work/page.sh" "\${arg#--app=}" ;; esac
done
exit 9
SH
cat >"$work/without/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$work/xdg-open-args"
/bin/sh "$work/page.sh" "\$1" &
SH
chmod +x "$work/with-chromium/chromium" "$work/without/xdg-open"

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
unset NO_PROXY no_proxy

# $1: PATH for the program; $2: the most seconds it may take to end. Sets elapsed and status.
run() {
  local start=$SECONDS
  PATH=$1 "$program" --browser >"$work/stdout" 2>"$work/log" &
  app_pid=$!
  # kolvia-finder hands itself over to the program without GTK and WebKit.
  for _ in $(seq 20); do
    [[ "$(readlink "/proc/$app_pid/exe" 2>/dev/null)" == */kolvia-finder-browser ]] && break
    sleep 0.05
  done
  [[ "$(readlink "/proc/$app_pid/exe" 2>/dev/null)" == */kolvia-finder-browser ]] ||
    failed "still $(readlink "/proc/$app_pid/exe") after 1 s, not kolvia-finder-browser"
  for _ in $(seq $(($2 * 10))); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && failed "the program still runs after $2 s"
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  elapsed=$((SECONDS - start))
}

# With Chromium: started in app mode with the program's own profile, and the program ends with it.
run "$work/with-chromium" 10
[ "$status" -eq 0 ] || failed "ended with status $status"
grep -qE '^--app=http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{64}$' "$work/chromium-args" ||
  failed "no --app address with a token: $(cat "$work/chromium-args")"
grep -qxF -- "--user-data-dir=$XDG_DATA_HOME/kolvia-finder/browser" "$work/chromium-args" ||
  failed "not the program's own profile: $(cat "$work/chromium-args")"
grep -qxF -- "--window-size=640,720" "$work/chromium-args" || failed "no window size: $(cat "$work/chromium-args")"
grep -qF 'data: {"ready":true}' "$work/stream" || failed "the stand-in page got no stream: $(cat "$work/stream")"
first_port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$work/chromium-args")
[ ! -s "$work/log" ] || failed "the program logged: $(cat "$work/log")"

# Without one: the system's opener, and the end 10 s after the page left. The port of the last run is taken
# again, so the page's storage (its theme) is the same origin's.
rm -f "$work/stream"
run "$work/without" 20
[ "$status" -eq 0 ] || failed "ended with status $status"
grep -qE '^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{64}$' "$work/xdg-open-args" ||
  failed "xdg-open got no address with a token: $(cat "$work/xdg-open-args")"
grep -qF 'data: {"ready":true}' "$work/stream" || failed "the stand-in page got no stream"
[ "$elapsed" -ge 11 ] || failed "ended after $elapsed s, before the 10 s that a reload may take"
grep -qF "$first_port" "$work/xdg-open-args" || failed "another port than the last run's $first_port"
echo "browser mode: ended with Chromium, and ${elapsed} s after the page left without it"
