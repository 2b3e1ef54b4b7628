# bash completion for kolvia-finder-cli                                 -*- shell-script -*-

# The options of each command; keep them as `kolvia-finder-cli COMMAND --help` lists them (a test compares).
_kolvia_finder_cli_options() {
    case $1 in
        version | subnets | validate | releases) echo "--json" ;;
        scan) echo "--csv --no-releases --save --diff --json" ;;
        update) echo "--wait" ;;
        update-all) echo "--type --allow-move --jobs --wait --dry-run --yes --json" ;;
    esac
}

_kolvia_finder_cli() {
    local cur prev words cword split
    _init_completion -s || return

    local commands="version subnets validate scan releases update update-all"
    local i command="" command_at=0
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]} command_at=$i
            break
        fi
    done
    if [[ -z $command ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands --help" -- "$cur")
        return
    fi

    case $prev in
        --save | --diff)
            _filedir
            return
            ;;
        --type)
            mapfile -t COMPREPLY < <(compgen -W "Lumox Halvo" -- "$cur")
            return
            ;;
        --jobs)
            return
            ;;
    esac
    # --wait=DURATION: no durations to offer. (--wait alone takes no value.)
    $split && return

    if [[ $cur == -* ]]; then
        # An option may be given once; those already on the line are not offered again.
        local option offered=""
        for option in $(_kolvia_finder_cli_options "$command") --help; do
            [[ " ${words[*]:command_at+1:cword-command_at-1} " == *" $option "* ]] || offered+=" $option"
        done
        mapfile -t COMPREPLY < <(compgen -W "$offered" -- "$cur")
        return
    fi

    # Positional arguments: `update IP TYPE RELEASE-NAME` takes the device type second.
    if [[ $command == update ]]; then
        local positional=0
        for ((i = command_at + 1; i < cword; i++)); do
            [[ ${words[i]} == -* ]] || ((positional++))
        done
        if ((positional == 1)); then
            mapfile -t COMPREPLY < <(compgen -W "Lumox Halvo" -- "$cur")
        fi
    fi
} &&
    complete -F _kolvia_finder_cli kolvia-finder-cli

# ex: filetype=sh
