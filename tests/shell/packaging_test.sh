#!/usr/bin/env bash
# The desktop entry and the AppStream metadata pass their validators, and `cmake --install` lays out the
# program, the command-line program, the entry, the metadata and the icon in every size.
# Usage: packaging_test.sh <cmake> <build dir> <packaging source dir>
set -euo pipefail

cmake=$1
build=$2
src=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed() {
  echo "FAILED: $*" >&2
  exit 1
}

# desktop-file-validate exits 0 on hints; a clean entry prints nothing at all.
out=$(desktop-file-validate "$src/kolvia-finder.desktop" 2>&1) || failed "desktop-file-validate: $out"
[ -z "$out" ] || failed "desktop-file-validate: $out"
appstreamcli validate --no-net --pedantic "$src/org.kolvia.Finder.metainfo.xml" >&2 ||
  failed "appstreamcli validate rejected the metadata"

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" || failed "install: $(cat "$work/install.log")"
prefix=$work/prefix
for file in bin/kolvia-finder bin/kolvia-finder-cli share/applications/kolvia-finder.desktop \
  share/metainfo/org.kolvia.Finder.metainfo.xml share/icons/hicolor/scalable/apps/kolvia-finder.svg; do
  [ -f "$prefix/$file" ] || failed "not installed: $file"
done
[ -x "$prefix/bin/kolvia-finder" ] || failed "bin/kolvia-finder is not executable"
for size in 16 32 48 64 128 256; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/kolvia-finder.png
  [ -f "$icon" ] || failed "no ${size}px icon"
  [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || failed "the ${size}px icon is $(identify -format '%wx%h' "$icon")"
done
grep -qF '<release version="1.10.0"' "$prefix/share/metainfo/org.kolvia.Finder.metainfo.xml" ||
  failed "the metadata does not carry version 1.10.0"
grep -qF '<summary>Finds Kolvia devices on the local network</summary>' \
  "$prefix/share/metainfo/org.kolvia.Finder.metainfo.xml" || failed "the metadata lacks the summary"

# The installed tree as a whole: entry, metadata and icon agree with each other.
appstreamcli validate-tree --no-net "$prefix" >&2 || failed "appstreamcli validate-tree rejected the installed tree"
echo "installed and validated under $prefix"
