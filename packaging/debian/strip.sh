#!/bin/sh
# The strip that CPack runs on installed programs: also drops the compiler's version notes (.comment, .note), as
# Debian's own package tools do.
exec strip --remove-section=.comment --remove-section=.note "$@"
