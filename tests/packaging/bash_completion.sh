#!/usr/bin/env bash
# The bash completion of quillon-cli: options from the program's --help, reader names (with blanks)
# from its listing, and file names after the options that take a file.
#
#   bash_completion.sh COMPLETION_FILE QUILLON_CLI
set -euo pipefail
completion=$(realpath "$1") cli=$(realpath "$2")
framework=/usr/share/bash-completion/bash_completion
[[ -r $framework ]] || { echo "bash-completion is not installed ($framework)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A stand-in that lists fixed readers (no pcscd needed) and answers --help with the real program's text.
mkdir "$work/bin" "$work/files"
cat >"$work/bin/quillon-cli" <<STUB
#!/usr/bin/env bash
case " \$* " in
*" -l "*) [[ " \$* " == *" --remote lab:2007 "* ]] && echo "Remote Reader 0" || printf 'Virtual PCD 00 00\nVirtual PCD 00 01\nACME Reader [CCID] 00\n' ;;
*) exec "$cli" "\$@" ;;
esac
STUB
chmod +x "$work/bin/quillon-cli"
touch "$work/files/run.log" "$work/files/script.txt" "$work/files/wallet.cap"

# complete WORD...: the completions bash offers with the cursor at the end of the last word (which may
# be empty), one a line, sorted. Words are given as bash passes them: quoting characters kept.
complete_words() {
    (
        cd "$work/files"
        PATH=$work/bin:$PATH
        source "$framework"
        source "$completion"
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        _quillon_cli quillon-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}" | sort
    )
}

failures=0
# expect EXPECTED WORD...: EXPECTED holds the completions one a line.
expect() {
    local expected=$1 got
    shift
    got=$(complete_words "$@")
    if [[ $got != "$expected" ]]; then
        printf 'completing [%s]\n  expected: %s\n  got:      %s\n' "$*" "${expected//$'\n'/ | }" "${got//$'\n'/ | }"
        failures=$((failures + 1))
    fi
}

expect $'--list-readers\n--list-records' quillon-cli --list-r
expect '--remote' quillon-cli --rem
expect $'ACME\\ Reader\\ \\[CCID\\]\\ 00\nVirtual\\ PCD\\ 00\\ 00\nVirtual\\ PCD\\ 00\\ 01' quillon-cli -r ''
expect $'Virtual\\ PCD\\ 00\\ 00\nVirtual\\ PCD\\ 00\\ 01' quillon-cli --reader 'Virtual\ PCD\ 00\ 0'
expect $'Virtual\\ PCD\\ 00\\ 00\nVirtual\\ PCD\\ 00\\ 01' quillon-cli --reader '"Virtual PCD'
expect 'Remote\ Reader\ 0' quillon-cli --remote lab:2007 -r ''
expect $'run.log\nscript.txt\nwallet.cap' quillon-cli --log ''
expect 'script.txt' quillon-cli -q scr
expect '' quillon-cli -D ''
expect 'decode' quillon-cli dec
expect 'gp' quillon-cli g
expect 'wallet.cap' quillon-cli gp --install ''
expect $'--import\n--install\n--interactive\n--isd' quillon-cli gp -r 0 --i
expect $'--atr\n--family\n--json\n--sw' quillon-cli decode --
expect '' quillon-cli decode --sw ''
expect '' quillon-cli decode 6F

# Every long option of --help is offered.
offered=$(complete_words quillon-cli --)
for option in $("$cli" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -qx -- "$option" <<<"$offered" || { echo "--help has $option, the completion does not offer it"; failures=$((failures + 1)); }
done

[[ $failures -eq 0 ]] || exit 1
echo "quillon-cli completion: options, readers and files as expected"
