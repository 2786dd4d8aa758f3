#!/usr/bin/env bash
# A manual page's SYNOPSIS shows only what the program takes: every word set in bold there (what the user types
# as written) other than the program's name must be an option or switch that the program's --help lists. A
# switch shown without the dash the program wants, for example, is caught here.
#
#   man_synopsis.sh PROGRAM PAGE      PAGE: the built page (roff, gzip or not)
set -euo pipefail
program=$1 page=$2
name=$(basename "$program")

# Words of the help: split at blanks, commas, brackets, bars and '='.
# Commands are the words that follow the program's name in the help's usage lines ("quillon-cli decode").
help_words=$( (
    "$program" --help | tr ' \t,[]|=' '\n' | grep -- '^[-/]'
    "$program" --help | sed -n "s/^.*$name \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p"
) | sort -u)
synopsis=$(zcat -f "$page" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' | sed '1d;$d')
[[ -n $synopsis ]] || { echo "$page has no SYNOPSIS section"; exit 1; }
bold=$(grep -o '\\fB[^\\]*\\fR' <<<"$synopsis" | sed 's/^\\fB//; s/\\fR$//' | tr '|' '\n' | sort -u)

status=0
while IFS= read -r word; do
    [[ -z $word || $word == "$name" ]] && continue
    if ! grep -qxF -- "$word" <<<"$help_words"; then
        echo "$(basename "$page"): the synopsis shows '$word', which '$name --help' does not list"
        status=1
    fi
done <<<"$bold"
[[ $status -eq 0 ]] && echo "$name: every word of the synopsis is one that --help lists"
exit "$status"
