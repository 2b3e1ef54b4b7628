# shellcheck shell=bash disable=SC2154  # $cli is set by the script that sources this file
# What kolvia-finder-cli's own --help says it takes, for the tests that compare the manual pages and the shell
# completions with it. Sourced; $cli names the program.

# The commands: the first word of each indented line under a heading that ends in "Commands:" (or
# "Subcommands:"), up to the next blank line.
help_commands() {
  "$cli" --help | awk '
    /^[^ \t]/ && /[Cc]ommands:[ \t]*$/ { listing = 1; next }
    listing && /^[ \t]*$/ { listing = 0 }
    listing && /^[ \t]+[a-z]/ { print $1 }'
}

# The long options that `$cli $1 --help` lists (the program's own without $1), without their values and without
# --help itself: from each indented line that starts with a dash, the names before the description (which
# follows two spaces).
help_options() {
  "$cli" ${1:+"$1"} --help | options_in_help
}

# The long options in a --help text on standard input, as help_options gives them (any program's help that lists
# its options that way: kolvia-finder's too).
options_in_help() {
  awk '
    /^[ \t]+-/ {
      sub(/^[ \t]+/, ""); sub(/  .*/, "")
      while (match($0, /--[a-z][a-z0-9-]*/)) { print substr($0, RSTART, RLENGTH); $0 = substr($0, RSTART + RLENGTH) }
    }' | sort -u | grep -vx -- --help || true
}
