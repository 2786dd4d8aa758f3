#!/usr/bin/env bash
# A bash completion built on the program's --help offers every long option and switch of it, and no word that
# the help does not list (a one-letter option is offered by its long name, as bash-completion does).
#
#   completion_options.sh COMPLETION_FILE PROGRAM
set -euo pipefail
completion=$(realpath "$1") program=$(realpath "$2")
name=$(basename "$program")
framework=/usr/share/bash-completion/bash_completion
[[ -r $framework ]] || { echo "bash-completion is not installed ($framework)"; exit 1; }

# The completion function is the one the file registers for the program.
offered=$(
    source "$framework"
    source "$completion"
    function=$(complete -p "$name" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    COMP_WORDS=("$name" -)
    COMP_CWORD=1
    COMP_LINE="$name -"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$program" - "$name"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u
)
listed=$("$program" --help | grep -o -- ' -[-A-Za-z][-A-Za-z0-9]*' | tr -d ' ' | grep -vx -- '-[A-Za-z]' | sort -u)
if ! diff <(echo "$listed") <(echo "$offered"); then
    echo "the words of '$name --help' (<) and the completion's offer for '-' (>) differ"
    exit 1
fi
echo "$name completion: the $(echo "$listed" | wc -l) options and switches of --help"
