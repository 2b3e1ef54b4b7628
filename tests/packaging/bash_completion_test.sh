#!/usr/bin/env bash
# Tab in bash: kolvia-finder-cli's commands and each command's options exactly as the program's --help lists
# them, device types after `update IP` and after --type, file names after --save and --diff, nothing where nothing
# fits; kolvia-finder's options as its --help lists them, one option at most. The completions are sourced as
# bash-completion loads them and asked what they offer for partial lines.
# Usage: bash_completion_test.sh <kolvia-finder-cli> <its bash completion file> <kolvia-finder> <its file>
set -uo pipefail

cli=$1
completion=$2
window=$3
window_completion=$4
# shellcheck source-path=SCRIPTDIR source=cli_help.sh
source "$(dirname "$0")/cli_help.sh"
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$completion"
# shellcheck source=/dev/null
source "$window_completion"

fail=0
failed() {
  echo "FAILED: $*" >&2
  fail=1
}

# The function that completes the program $1.
completion_function() {
  complete -p "$1" 2>/dev/null | sed -nE 's/.* -F ([^ ]+) .*/\1/p'
}
[ -n "$(completion_function kolvia-finder-cli)" ] ||
  { failed "$completion registers no completion function for kolvia-finder-cli"; exit 1; }
[ -n "$(completion_function kolvia-finder)" ] ||
  { failed "$window_completion registers no completion function for kolvia-finder"; exit 1; }

# What Tab offers at the end of the partial line $1: sorted, on one line. The line is split into words as bash
# splits it, at blanks and around each = (COMP_WORDBREAKS).
offered() {
  local line=$1 part before function
  local -a parts
  COMP_WORDS=()
  read -ra parts <<<"$line"
  for part in "${parts[@]}"; do
    while [[ $part == *=* ]]; do
      before=${part%%=*}
      [ -z "$before" ] || COMP_WORDS+=("$before")
      COMP_WORDS+=("=")
      part=${part#*=}
    done
    [ -z "$part" ] || COMP_WORDS+=("$part")
  done
  [[ $line != *" " ]] || COMP_WORDS+=("")
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  function=$(completion_function "${COMP_WORDS[0]}")
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' '
}

expect() {
  local line=$1 want
  want=$(tr ' ' '\n' <<<"$2" | sed '/^$/d' | sort | paste -sd' ')
  local got
  got=$(offered "$line")
  [ "$got" = "$want" ] || failed "[$line] offers \"$got\", expected \"$want\""
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scans/old"
touch "$work/scans/week50.json" "$work/scans/week51.json" "$work/devices.csv"

# The commands and the options of each, as --help lists them.
commands=$(help_commands)
[ -n "$commands" ] || failed "$cli --help lists no commands"
expect "kolvia-finder-cli " "$commands --help"
expect "kolvia-finder-cli -" "$(help_options) --help"
for command in $commands; do
  expect "kolvia-finder-cli $command --" "$(help_options "$command") --help"
done

# kolvia-finder's options, as its --help lists them.
window_options=$("$window" --help | options_in_help)
[ -n "$window_options" ] || failed "$window --help lists no options"
expect "kolvia-finder " "$window_options --help"
expect "kolvia-finder -" "$window_options --help"

cases=(
  # partial line | what Tab offers
  "kolvia-finder-cli up|update update-all"
  "kolvia-finder-cli --he|--help"
  "kolvia-finder-cli scan 10.1.0.0/24 --csv --|--no-releases --save --diff --json --help"
  "kolvia-finder-cli scan 10.1.0.0/24 --save $work/scans/w|$work/scans/week50.json $work/scans/week51.json"
  "kolvia-finder-cli scan 10.1.0.0/24 --diff=$work/scans/|$work/scans/old $work/scans/week50.json $work/scans/week51.json"
  "kolvia-finder-cli scan 10.1.0.0/24 --diff $work/d|$work/devices.csv"
  "kolvia-finder-cli update 10.1.0.20 |Lumox Halvo"
  "kolvia-finder-cli update 10.1.0.20 L|Lumox"
  "kolvia-finder-cli update --wait=5m 10.1.0.20 |Lumox Halvo"
  "kolvia-finder-cli update 10.1.0.20 Halvo |"
  "kolvia-finder-cli update |"
  "kolvia-finder-cli update-all 10.1.0.0/24 --type |Lumox Halvo"
  "kolvia-finder-cli update-all 10.1.0.0/24 --type=H|Halvo"
  "kolvia-finder-cli update-all 10.1.0.0/24 --jobs |"
  "kolvia-finder-cli update-all 10.1.0.0/24 --wait=|"
  "kolvia-finder-cli update-all --dry-run --yes --wait --|--type --allow-move --jobs --json --help"
  "kolvia-finder --s|--serve"
  "kolvia-finder --serve |"
  "kolvia-finder --browser --|"
)
for entry in "${cases[@]}"; do
  expect "${entry%%|*}" "${entry#*|}"
done
exit $fail
