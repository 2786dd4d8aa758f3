#!/usr/bin/env bash
# A program's --help and its manual page list the same options: every -x and --long-name that starts an
# option line of the help must head an entry of the page's OPTIONS or SWITCHES section, and the other way round.
#
#   man_options.sh PROGRAM PAGE      PAGE: the built page (roff, gzip or not)
set -euo pipefail
program=$1 page=$2

# Option lines of a help text start with blanks and a dash; the names are taken up to the first blank
# that is not after a comma ("-r, --reader NAME").
options_of_lines() {
    sed -n 's/^ \{1,8\}\(-[-A-Za-z0-9]*\(, *-[-A-Za-z0-9]*\)*\).*/\1/p' | tr ',' '\n' | tr -d ' ' | sort -u
}

help_options=$("$program" --help | options_of_lines)
# The rendered page: OPTIONS and SWITCHES, each up to the next heading; entries are the lines indented by exactly
# 7 columns.
page_options=$(MANWIDTH=200 MAN_KEEP_FORMATTING=0 man -l "$page" 2>/dev/null | col -bx |
    awk '/^[A-Z][A-Z ]*$/ { keep = ($0 == "OPTIONS" || $0 == "SWITCHES") } keep' |
    sed -n 's/^ \{7\}\(-\)/\1/p' | sed 's/^/   /' | options_of_lines)

[[ -n $help_options ]] || { echo "no options found in '$program --help'"; exit 1; }
[[ -n $page_options ]] || { echo "no options found in the OPTIONS section of $page"; exit 1; }
if ! diff <(echo "$help_options") <(echo "$page_options"); then
    echo "the options of '$(basename "$program") --help' (<) and of $(basename "$page") (>) differ"
    exit 1
fi
echo "$(basename "$program"): $(echo "$help_options" | wc -l) options, --help and the manual page agree"
