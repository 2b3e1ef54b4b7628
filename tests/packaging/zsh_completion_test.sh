#!/usr/bin/env bash
# Tab in zsh: kolvia-finder-cli's commands and each command's options exactly as the program's --help lists them,
# device types after `update IP` and after --type, file names after --save and --diff, options that cannot go
# together left out; kolvia-finder's options as its --help lists them, one at most. A real interactive zsh is
# asked (zsh_complete.zsh).
# Usage: zsh_completion_test.sh <kolvia-finder-cli> <kolvia-finder> <directory that holds their completions>
set -uo pipefail

cli=$1
window=$2
completion_dir=$3
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=cli_help.sh
source "$here/cli_help.sh"

fail=0
failed() {
  echo "FAILED: $*" >&2
  fail=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scans/old"
touch "$work/scans/week50.json" "$work/scans/week51.json"

commands=$(help_commands)
[ -n "$commands" ] || failed "$cli --help lists no commands"
cases=("kolvia-finder-cli |$commands")
for command in $commands; do
  cases+=("kolvia-finder-cli $command --|$(help_options "$command") --help")
done
cases+=(
  # partial line | what Tab offers
  "kolvia-finder-cli up|update update-all"
  "kolvia-finder-cli scan 10.1.0.0/24 --csv --|--no-releases --save --help"
  "kolvia-finder-cli scan 10.1.0.0/24 --save $work/scans/w|week50.json week51.json"
  "kolvia-finder-cli scan 10.1.0.0/24 --diff=$work/scans/|old week50.json week51.json"
  "kolvia-finder-cli update 10.1.0.20 |Lumox Halvo"
  "kolvia-finder-cli update --wait=5m 10.1.0.20 |Lumox Halvo"
  "kolvia-finder-cli update 10.1.0.20 Halvo |"
  "kolvia-finder-cli update-all 10.1.0.0/24 --type |Lumox Halvo"
  "kolvia-finder-cli update-all 10.1.0.0/24 --type=H|Halvo"
  "kolvia-finder-cli update-all 10.1.0.0/24 --jobs |"
  "kolvia-finder -|$("$window" --help | options_in_help) --help -h"
  "kolvia-finder --s|--serve"
  "kolvia-finder --browser |"
  "kolvia-finder --serve --|"
)

lines=()
for entry in "${cases[@]}"; do lines+=("${entry%%|*}"); done
mapfile -t offers < <(printf '%s\n' "${lines[@]}" | timeout 60 "$here/zsh_complete.zsh" "$completion_dir")
[ "${#offers[@]}" -eq "${#cases[@]}" ] ||
  { failed "zsh answered ${#offers[@]} of ${#cases[@]} lines"; exit 1; }

for i in "${!cases[@]}"; do
  line=${cases[i]%%|*}
  want=$(tr ' ' '\n' <<<"${cases[i]#*|}" | sed '/^$/d' | sort | paste -sd' ')
  got=$(tr ' ' '\n' <<<"${offers[i]}" | sed '/^$/d' | sort | paste -sd' ')
  [ "$got" = "$want" ] || failed "[$line] offers \"$got\", expected \"$want\""
done
exit $fail
