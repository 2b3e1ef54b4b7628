# bash completion for kolvia-finder                                     -*- shell-script -*-

# The options as `kolvia-finder --help` lists them (a test compares). The program takes one option at most;
# --serve's port has nothing to offer.
_kolvia_finder() {
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "--browser --serve --help" -- "$cur")
    fi
} &&
    complete -F _kolvia_finder kolvia-finder

# ex: filetype=sh
