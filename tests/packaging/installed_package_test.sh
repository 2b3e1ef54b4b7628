#!/usr/bin/env bash
# The Debian package as an administrator meets it: lintian finds no error or warning in it; its dependencies
# cover every library its programs load; `apt-get install` of the file installs it; the installed programs run,
# without capabilities, and `kolvia-finder --serve` serves the page to its token only and ends on SIGTERM; a
# capability granted as the manual page says reaches the page's program; the manual pages are found by man and
# agree with --help; bash loads the completions by itself; the desktop entry and the AppStream metadata pass their
# validators; `apt-get purge` leaves nothing of it under /usr. The machine is left as it was found: packages that
# the install pulled in are purged too, also when a check fails.
# Needs root. Usage: installed_package_test.sh <kolvia-finder_VERSION_ARCH.deb>
set -euo pipefail

deb=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
package=$(dpkg-deb --field "$deb" Package)
version=$(dpkg-deb --field "$deb" Version)
export DEBIAN_FRONTEND=noninteractive
# Another apt-get or dpkg may be at work on the machine; wait for it rather than fail.
apt_options=(-y -qq --no-install-recommends -o DPkg::Lock::Timeout=600)
# Pipes below end in `grep >/dev/null`, not `grep -q`: grep -q stops reading at the first match, and the writer's
# SIGPIPE would then fail the pipeline under pipefail.

failed() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || failed "installing a package needs root"
if dpkg-query --show --showformat='${Status}' "$package" 2>/dev/null | grep ' installed$' >/dev/null; then
  failed "$package is already installed here; this test would replace and then purge it (apt-get purge $package first)"
fi

echo "== lintian"
# lintian warns when it runs as root; it needs nothing of root's.
lintian_user=()
if id nobody >/dev/null 2>&1 && runuser -u nobody -- test -r "$deb"; then lintian_user=(runuser -u nobody --); fi
"${lintian_user[@]}" env HOME=/tmp lintian --fail-on error,warning --display-info "$deb"

work=$(mktemp -d)
# Home folders of the programs run as another user, who must reach them.
homes=$(mktemp -d)
chmod 755 "$homes"
serve_pid=""
is_installed() {
  dpkg-query --show --showformat='${Status}' "$package" 2>/dev/null | grep ' installed$' >/dev/null
}
# Whatever happens below, the package goes again, and so does what its install pulled in.
restore() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; fi
  if is_installed; then apt-get purge "${apt_options[@]}" "$package" >/dev/null || true; fi
  if [ -f "$work/packages-before" ]; then
    dpkg-query --show --showformat='${binary:Package}\n' | sort >"$work/packages-after"
    mapfile -t extra < <(comm -13 "$work/packages-before" "$work/packages-after")
    if ((${#extra[@]})); then
      echo "purging what the install pulled in: ${extra[*]}"
      apt-get purge "${apt_options[@]}" "${extra[@]}" >/dev/null || true
    fi
  fi
  rm -rf "$work" "$homes"
}
trap restore EXIT

echo "== the package's fields and dependencies"
# The browser modes open addresses with xdg-open (and fall back to it without Chromium); Chromium gives the app
# window. CPack ignores a misspelt setting without a word, so the fields are read back.
dpkg-deb --field "$deb" Recommends | grep -E '(^|, )xdg-utils($|[ ,])' >/dev/null ||
  failed "the package does not recommend xdg-utils: $(dpkg-deb --field "$deb" Recommends)"
dpkg-deb --field "$deb" Suggests | grep -E '(^|, )chromium($|[ ,])' >/dev/null ||
  failed "the package does not suggest chromium: $(dpkg-deb --field "$deb" Suggests)"
# Every library that a program in the package needs belongs to a package that it depends on.
depends=" $(dpkg-deb --field "$deb" Depends | sed -E 's/\([^)]*\)//g; s/[,|]/ /g') "
mkdir "$work/root"
dpkg-deb --extract "$deb" "$work/root"
elves=0
while IFS= read -r -d '' file; do
  [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  elves=$((elves + 1))
  for library in $(objdump -p "$file" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldconfig -p | awk -v l="$library" '$1 == l && /x86-64/ && !found { print $NF; found = 1 }')
    [ -n "$path" ] || failed "${file#"$work/root"} needs $library, which is not installed here"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
      dpkg -S "/usr$path" 2>/dev/null) || failed "no package owns $path"
    owner=${owner%%:*}
    [[ $depends == *" $owner "* ]] ||
      failed "${file#"$work/root"} needs $library of $owner, which the package does not depend on: $depends"
  done
done < <(find "$work/root" -type f -perm -u+x -print0)
[ "$elves" -eq 3 ] || failed "the package holds $elves programs, not 3 (kolvia-finder, kolvia-finder-cli, kolvia-finder-browser)"

dpkg-query --show --showformat='${binary:Package}\n' | sort >"$work/packages-before"
find /usr -path '*kolvia*' | sort >"$work/kolvia-before"
# The package's directories that exist already (shared ones like /usr/bin): only these may remain.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/*$' >"$work/contents"
while read -r path; do if [ -e "$path" ]; then echo "$path"; fi; done <"$work/contents" | sort >"$work/present-before"

echo "== apt-get install $deb"
apt-get install "${apt_options[@]}" "$deb" >"$work/install.log" 2>&1 || failed "apt-get install: $(cat "$work/install.log")"

echo "== the installed programs"
[ "$(kolvia-finder-cli version)" = "$version" ] || failed "kolvia-finder-cli version says $(kolvia-finder-cli version), the package is $version"
kolvia-finder-cli --help | grep '^Usage: kolvia-finder-cli' >/dev/null || failed "kolvia-finder-cli --help prints no usage"
browser_program=/usr/libexec/kolvia-finder/kolvia-finder-browser
for program in /usr/bin/kolvia-finder /usr/bin/kolvia-finder-cli "$browser_program"; do
  [ -z "$(getcap "$program")" ] || failed "$program was installed with capabilities: $(getcap "$program")"
  # Built as Debian builds its packages: position-independent, relocations read-only after start, fortified
  # string and memory calls, stack protector.
  readelf --dynamic "$program" | grep 'Flags: NOW PIE' >/dev/null || failed "$program is not a PIE linked with -z now"
  readelf --program-headers "$program" | grep GNU_RELRO >/dev/null || failed "$program has no read-only relocations"
  nm --dynamic "$program" | grep -E ' __[a-z]+_chk(@|$)' >/dev/null || failed "$program calls no fortified functions"
  nm --dynamic "$program" | grep ' __stack_chk_fail' >/dev/null || failed "$program has no stack protector"
done
# Without a display the window program says so and exits 1: it starts, so its libraries resolve.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" kolvia-finder >"$work/window.log" 2>&1 || status=$?
if [ "$status" -ne 1 ] || ! grep -q 'cannot open a display' "$work/window.log"; then
  failed "kolvia-finder without a display: exit status $status, $(cat "$work/window.log")"
fi

echo "== kolvia-finder --serve"
# $1: the user to run it as. Starts the installed program in a home folder of its own, without a port, so it
# takes a free one; sets serve_pid, url and port once it has printed its address.
start_serving() {
  local home
  home=$(mktemp -d "$homes/home.XXXXXX")
  chown "$1" "$home"
  # Nothing may leave the machine: the page is only fetched, never run, but its program would go through these.
  # setpriv runs the program in its own process, so serve_pid is the program's.
  setpriv --reuid="$1" --regid="$(id -g "$1")" --clear-groups env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" http_proxy=http://127.0.0.1:9 \
    https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 kolvia-finder --serve >"$home/stdout" 2>"$home/log" &
  serve_pid=$!
  url=""
  for _ in $(seq 100); do
    url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{64}' "$home/stdout" || true)
    [ -z "$url" ] || break
    kill -0 "$serve_pid" 2>/dev/null || failed "kolvia-finder --serve ended: $(cat "$home/stdout" "$home/log")"
    sleep 0.1
  done
  [ -n "$url" ] || failed "kolvia-finder --serve printed no address with a token in 10 s: $(cat "$home/stdout")"
  port=${url#http://127.0.0.1:}
  port=${port%%/*}
}
# The status of the program started by start_serving once SIGTERM has ended it; fails when it does not end in 10 s.
stop_serving() {
  kill -TERM "$serve_pid"
  for _ in $(seq 100); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$serve_pid" 2>/dev/null && failed "kolvia-finder --serve still runs 10 s after SIGTERM"
  local status=0
  wait "$serve_pid" || status=$?
  serve_pid=""
  return "$status"
}
http_status() {
  curl --noproxy '*' --silent --max-time 5 --output /dev/null --write-out '%{http_code}' "$@" || true
}

start_serving root
exe=$(readlink "/proc/$serve_pid/exe")
[ "$exe" = "$browser_program" ] || failed "kolvia-finder --serve runs $exe, not $browser_program"
# The address with the token: a cookie, then the page with the bridge's script.
page=$(curl --noproxy '*' --silent --fail --max-time 5 --location --cookie-jar "$work/cookies" --cookie "$work/cookies" \
  "$url") || failed "GET $url with its token failed"
grep -F '<title>Kolvia Finder</title>' <<<"$page" >/dev/null || failed "the page at $url is not Kolvia Finder's: $page"
grep -F 'src="/kolvia-bridge.js"' <<<"$page" >/dev/null || failed "the page at $url has no bridge script"
for refused in "http://127.0.0.1:$port/" "http://127.0.0.1:$port/?token=$(printf '0%.0s' $(seq 64))"; do
  got=$(http_status "$refused")
  [ "$got" = 403 ] || failed "GET $refused answered $got, not 403"
done
status=0
stop_serving || status=$?
[ "$status" -eq 0 ] || failed "kolvia-finder --serve ended on SIGTERM with status $status, not 0"

# CAP_NET_RAW granted to the page's program, as kolvia-finder(1) says, is in effect when a user runs --serve.
setcap cap_net_raw+ep "$browser_program"
start_serving nobody
exe=$(readlink "/proc/$serve_pid/exe")
[ "$exe" = "$browser_program" ] || failed "kolvia-finder --serve run by nobody runs $exe, not $browser_program"
effective=$(awk '$1 == "CapEff:" { print $2 }' "/proc/$serve_pid/status")
(((16#$effective >> 13) & 1)) || failed "kolvia-finder --serve run by nobody lacks CAP_NET_RAW (CapEff $effective)"
stop_serving || true
setcap -r "$browser_program"

echo "== manual pages"
cli_page=$(man -w kolvia-finder-cli) || failed "man -w kolvia-finder-cli finds no page"
window_page=$(man -w kolvia-finder) || failed "man -w kolvia-finder finds no page"
[ "$cli_page" = /usr/share/man/man1/kolvia-finder-cli.1.gz ] || failed "man -w kolvia-finder-cli: $cli_page"
"$here/man_page_test.sh" /usr/bin/kolvia-finder-cli "$cli_page" /usr/bin/kolvia-finder "$window_page"

echo "== shell completion"
# bash-completion loads a command's completion from its directory on the first Tab.
for program in kolvia-finder-cli kolvia-finder; do
  bash -c 'source /usr/share/bash-completion/bash_completion
    _completion_loader "$1"
    complete -p "$1"' bash "$program" >"$work/complete.log" 2>&1 ||
    failed "bash-completion does not load the installed completion of $program: $(cat "$work/complete.log")"
done
completions=/usr/share/bash-completion/completions
"$here/bash_completion_test.sh" /usr/bin/kolvia-finder-cli "$completions/kolvia-finder-cli" /usr/bin/kolvia-finder \
  "$completions/kolvia-finder"
"$here/zsh_completion_test.sh" /usr/bin/kolvia-finder-cli /usr/bin/kolvia-finder /usr/share/zsh/vendor-completions

echo "== desktop entry and AppStream metadata"
out=$(desktop-file-validate /usr/share/applications/kolvia-finder.desktop 2>&1) || failed "desktop-file-validate: $out"
[ -z "$out" ] || failed "desktop-file-validate: $out"
appstreamcli validate --no-net /usr/share/metainfo/org.kolvia.Finder.metainfo.xml ||
  failed "appstreamcli rejected the installed metadata"

echo "== apt-get purge $package"
apt-get purge "${apt_options[@]}" "$package" >"$work/purge.log" 2>&1 || failed "apt-get purge: $(cat "$work/purge.log")"
[ -z "$(dpkg-query --show --showformat='${Status}' "$package" 2>/dev/null)" ] ||
  dpkg-query --show --showformat='${Status}' "$package" | grep '^unknown ok not-installed$' >/dev/null ||
  failed "dpkg still knows $package: $(dpkg-query --show --showformat='${Status}' "$package")"
while read -r path; do if [ -e "$path" ]; then echo "$path"; fi; done <"$work/contents" | sort >"$work/present-after"
left=$(comm -13 "$work/present-before" "$work/present-after")
[ -z "$left" ] || failed "left behind after the purge: $left"
find /usr -path '*kolvia*' | sort >"$work/kolvia-after"
left=$(comm -13 "$work/kolvia-before" "$work/kolvia-after")
[ -z "$left" ] || failed "left behind under /usr after the purge: $left"
echo "installed, checked and purged $package $version"
