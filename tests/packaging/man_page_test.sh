#!/usr/bin/env bash
# The manual pages render without a warning, and kolvia-finder-cli's names every command that the program's
# --help lists, with every option that the command's own --help lists, under that command; kolvia-finder's names
# every option of its --help under OPTIONS, with the usage line as its synopsis. Both carry the version and the
# sections that --help has not. kolvia-finder keeps the exit statuses its page gives for --help and a wrong
# command line.
# Usage: man_page_test.sh <kolvia-finder-cli> <its manual page> <kolvia-finder> <its manual page>
#        (pages may be gzipped)
set -euo pipefail

cli=$1
cli_page=$2
window=$3
window_page=$4
# shellcheck source-path=SCRIPTDIR source=cli_help.sh
source "$(dirname "$0")/cli_help.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

# kolvia-finder: its page against its --help.
text=$(render "$window_page")
window_help=$("$window" --help) || failed "$window --help failed"
head -n1 <<<"$text" | grep -qE '^KOLVIA-FINDER\(1\)[[:space:]]' || failed "the window page's title is: $(head -n1 <<<"$text")"
grep -qE '^ +kolvia-finder - ' <<<"$text" || failed "the window page's NAME section does not name kolvia-finder"
tail -n1 <<<"$text" | grep -qF "Kolvia Finder $version" ||
  failed "the window page's footer lacks version $version: $(tail -n1 <<<"$text")"
for section in SYNOPSIS DESCRIPTION OPTIONS 'THE PAGE IN A BROWSER' 'EXIT STATUS' CAPABILITIES ENVIRONMENT FILES \
  EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" <<<"$text" || failed "the window page has no section $section"
done
# What a section holds: from its heading to the next one.
section() {
  awk -v name="$1" '$0 == name { inside = 1; next } inside && /^[^ ]/ { inside = 0 } inside' <<<"$text"
}
usage=$(sed -n 's/^Usage: //p' <<<"$window_help")
[ -n "$usage" ] || failed "$window --help has no usage line"
section SYNOPSIS | grep -qF -- "$usage" || failed "the window page's synopsis is not the usage line: $usage"
options=$(options_in_help <<<"$window_help")
[ -n "$options" ] || failed "$window --help lists no options"
for option in $options; do
  section OPTIONS | grep -qE -- "(^|[^a-z-])$option([^a-z0-9-]|$)" ||
    failed "$option is in kolvia-finder --help but not under the manual page's OPTIONS"
done

# A wrong command line: status 2, nothing on standard output, and standard error says what and where to look.
for wrong in --no-such-option "--serve 0" "--browser extra"; do
  status=0
  # shellcheck disable=SC2086  # the case holds several words
  "$window" $wrong >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 2 ] || failed "kolvia-finder $wrong: exit status $status, not 2"
  [ ! -s "$work/out" ] || failed "kolvia-finder $wrong printed on standard output: $(cat "$work/out")"
  grep -qF -- "--help" "$work/err" || failed "kolvia-finder $wrong does not point at --help: $(cat "$work/err")"
done
exit $fail
