#!/usr/bin/env bash
# The manual pages render without a warning, and kolvia-finder-cli's names every command that the program's
# --help lists, with every option that the command's own --help lists, under that command; it carries the
# program's version and the sections that --help has not.
# Usage: man_page_test.sh <kolvia-finder-cli> <its manual page> <kolvia-finder's manual page>  (pages may be gzipped)
set -euo pipefail

cli=$1
cli_page=$2
window_page=$3
# shellcheck source-path=SCRIPTDIR source=cli_help.sh
source "$(dirname "$0")/cli_help.sh"
fail=0
failed() {
  echo "FAILED: $*" >&2
  fail=1
}

# As man shows the page, in plain text, with no word hyphenated and lines long enough that no option is broken.
render() {
  LC_ALL=C MANWIDTH=250 man --no-hyphenation --no-justification --local-file "$1" | col -bx
}

# man's complaints about the page, as lintian asks for them.
for page in "$cli_page" "$window_page"; do
  [ -f "$page" ] || { failed "no page $page"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 --local-file -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || failed "$(basename "$page") has warnings: $warnings"
done
[ "$fail" -eq 0 ] || exit 1

text=$(render "$cli_page")

head -n1 <<<"$text" | grep -qE '^KOLVIA-FINDER-CLI\(1\)[[:space:]]' || failed "the page's title is: $(head -n1 <<<"$text")"
grep -qE '^ +kolvia-finder-cli - ' <<<"$text" || failed "the NAME section does not name kolvia-finder-cli"
version=$("$cli" version)
tail -n1 <<<"$text" | grep -qF "Kolvia Finder $version" || failed "the footer lacks version $version: $(tail -n1 <<<"$text")"
for section in SYNOPSIS DESCRIPTION COMMANDS 'EXIT STATUS' CAPABILITIES ENVIRONMENT FILES EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" <<<"$text" || failed "no section $section"
done

for option in $(help_options); do
  grep -qE -- "(^|[^a-z-])$option([^a-z0-9-]|$)" <<<"$text" || failed "$option is in --help but not in the manual page"
done
commands=$(help_commands)
[ -n "$commands" ] || failed "$cli --help lists no commands"
for command in $commands; do
  "$cli" "$command" --help >/dev/null || failed "$cli $command --help failed"
  # The command's sub-section: from its heading to the next heading.
  part=$(awk -v command="$command" '
    $0 ~ "^   (kolvia-finder-cli )?" command "( |$)" { inside = 1; print; next }
    inside && /^(   )?[^ ]/ { inside = 0 }
    inside' <<<"$text")
  [ -n "$part" ] || { failed "no sub-section for the command $command"; continue; }
  for option in $(help_options "$command"); do
    grep -qE -- "(^|[^a-z-])$option([^a-z0-9-]|$)" <<<"$part" ||
      failed "$command: $option is in --help but not in the manual page"
  done
done
exit $fail
