#!/usr/bin/env bash
# The whole help of kolvia-finder-cli in one text, in the shape help2man reads: the program's own --help without
# its list of commands, then a "Commands" section with each command's --help under its usage line. Everything
# comes from the program, so the manual page cannot say other than --help does.
# Usage: KOLVIA_CLI=<kolvia-finder-cli> cli_full_help.sh --help | --version
set -euo pipefail

cli=${KOLVIA_CLI:?KOLVIA_CLI names the kolvia-finder-cli to ask}

# The commands that --help lists: the first word of each indented line under a heading that ends in
# "Commands:" (or "Subcommands:"), up to the next blank line.
list_commands() {
  "$cli" --help | awk '
    /^[^ \t]/ && /[Cc]ommands:[ \t]*$/ { listing = 1; next }
    listing && /^[ \t]*$/ { listing = 0 }
    listing && /^[ \t]+[a-z]/ { print $1 }'
}

case ${1:-} in
  --version)
    "$cli" version
    ;;
  --help)
    "$cli" --help | awk '
      /^[^ \t]/ && /[Cc]ommands:[ \t]*$/ { listing = 1; next }
      listing && /^[ \t]*$/ { listing = 0; next }
      !listing'
    commands=$(list_commands)
    [ -n "$commands" ] || { echo "cli_full_help.sh: $cli --help lists no commands" >&2; exit 1; }
    printf '\n*Commands*\n'
    for command in $commands; do
      # "Usage: PROGRAM COMMAND ARGS" becomes the sub-section's title; the rest is indented under it.
      "$cli" "$command" --help | awk -v command="$command" '
        NR == 1 && sub(/^Usage: +/, "") { print "\n" $0 ":"; next }
        NR == 1 { print "\n" command ":" }
        /^[^ \t].*:[ \t]*$/ { next }
        /^[ \t]*$/ { if (NR > 2) print; next }
        { print "  " $0 }'
    done
    ;;
  *)
    echo "usage: KOLVIA_CLI=<kolvia-finder-cli> $0 --help | --version" >&2
    exit 2
    ;;
esac
