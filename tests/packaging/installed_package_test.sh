#!/usr/bin/env bash
# The Debian package as an administrator meets it: lintian finds no error or warning in it; `apt-get install` of
# the file installs it; the installed programs run, without capabilities; the manual pages are found by man and
# agree with --help; bash loads the completion by itself; the desktop entry and the AppStream metadata pass their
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
is_installed() {
  dpkg-query --show --showformat='${Status}' "$package" 2>/dev/null | grep ' installed$' >/dev/null
}
# Whatever happens below, the package goes again, and so does what its install pulled in.
restore() {
  if is_installed; then apt-get purge "${apt_options[@]}" "$package" >/dev/null || true; fi
  if [ -f "$work/packages-before" ]; then
    dpkg-query --show --showformat='${binary:Package}\n' | sort >"$work/packages-after"
    mapfile -t extra < <(comm -13 "$work/packages-before" "$work/packages-after")
    if ((${#extra[@]})); then
      echo "purging what the install pulled in: ${extra[*]}"
      apt-get purge "${apt_options[@]}" "${extra[@]}" >/dev/null || true
    fi
  fi
  rm -rf "$work"
}
trap restore EXIT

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
for program in /usr/bin/kolvia-finder /usr/bin/kolvia-finder-cli; do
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

echo "== manual pages"
cli_page=$(man -w kolvia-finder-cli) || failed "man -w kolvia-finder-cli finds no page"
window_page=$(man -w kolvia-finder) || failed "man -w kolvia-finder finds no page"
[ "$cli_page" = /usr/share/man/man1/kolvia-finder-cli.1.gz ] || failed "man -w kolvia-finder-cli: $cli_page"
"$here/man_page_test.sh" /usr/bin/kolvia-finder-cli "$cli_page" "$window_page"

echo "== shell completion"
# bash-completion loads a command's completion from its directory on the first Tab.
bash -c 'source /usr/share/bash-completion/bash_completion
  _completion_loader kolvia-finder-cli
  complete -p kolvia-finder-cli' >"$work/complete.log" 2>&1 ||
  failed "bash-completion does not load the installed completion: $(cat "$work/complete.log")"
"$here/bash_completion_test.sh" /usr/bin/kolvia-finder-cli /usr/share/bash-completion/completions/kolvia-finder-cli
"$here/zsh_completion_test.sh" /usr/bin/kolvia-finder-cli /usr/share/zsh/vendor-completions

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
