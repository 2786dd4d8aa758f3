#!/usr/bin/env bash
# Manual pages render without a warning from groff or man (the checks Debian's lintian makes).
#
#   man_render.sh PAGE...
set -euo pipefail
status=0
for page in "$@"; do
    warnings=$( (zcat -f "$page" | groff -man -ww -z -Tutf8) 2>&1)
    warnings+=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    if [[ -n $warnings ]]; then
        echo "$page:"
        echo "$warnings"
        status=1
    fi
done
[[ $status -eq 0 ]] && echo "$# manual pages render cleanly"
exit "$status"
