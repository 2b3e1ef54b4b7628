#!/usr/bin/env zsh
# Asks zsh's completion system what Tab offers at the end of each partial line read from standard input, and
# prints the offers of each as one line, sorted. A fresh interactive zsh runs in a pseudo-terminal with
# compinit and the completion directory given; compadd is wrapped so that the matches are printed, not shown.
# Usage: zsh_complete.zsh <directory that holds _kolvia-finder-cli> < lines
emulate -L zsh
zmodload zsh/zpty || exit 1
dir=$1

local line out
local -a hits
zpty shell zsh -f -i
{
  zpty -w shell "fpath=(${(q)dir} \$fpath); autoload -U compinit; compinit -u -D"
  zpty -w shell 'compadd() {
    if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
    local -a hits; builtin compadd -A hits "$@"; local ret=$?
    (( $#hits )) && print -rl -- "<hit>"${^hits}
    return ret
  }'
  # comppostfuncs is emptied after each completion, so a widget of ours sets it every time.
  zpty -w shell '__offers_done() { print -r -- "<""done>" }
    __offers() { comppostfuncs=(__offers_done); _main_complete "$@" }
    zle -C __offers-widget complete-word __offers
    bindkey "^I" __offers-widget
    print "<""ready>"'
  zpty -r shell out '*<ready>*' || exit 1

  while IFS= read -r line; do
    zpty -w -n shell "$line"$'\t'
    zpty -r shell out '*<done>*' || exit 1
    hits=(${(f)out})
    hits=(${${(M)hits:#*<hit>*}#*<hit>})
    hits=(${(o)${hits%$'\r'}})
    print -r -- "${(j: :)hits}"
    zpty -w -n shell $'\C-u'
  done
} always {
  zpty -d shell
}
