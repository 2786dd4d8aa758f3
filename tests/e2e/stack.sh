#!/usr/bin/env bash
# Starts and stops the PC/SC stack that the end-to-end tests, the demo and the benchmark run against:
# pcscd with the vpcd readers, and a virtual card per reader slot. It stops only what it started.
#
#   stack.sh pcscd-up                 pcscd running with the "Virtual PCD" readers (started or restarted if need be)
#   stack.sh pcscd-down               stops pcscd if pcscd-up started it
#   stack.sh card-up SLOT [OPTION...]  starts the virtual card on slot SLOT (0 or 1) with extra card options and
#                                     waits until the reader shows the card
#   stack.sh card-down SLOT           stops the card that card-up started on SLOT and waits until the reader is empty
#
# Environment: QUILLON_BUILD (build directory, default ./build), QUILLON_E2E_STATE (where pid files go,
# default $QUILLON_BUILD/tests/e2e/state), QUILLON_VCARD and QUILLON_PROBE (programs, default in the build).
set -euo pipefail

build=${QUILLON_BUILD:-build}
state=${QUILLON_E2E_STATE:-$build/tests/e2e/state}
vcard=${QUILLON_VCARD:-$build/tools/vcard/quillon-vcard}
probe=${QUILLON_PROBE:-$build/tests/e2e/quillon-e2e-probe}
vpcd_conf=/etc/reader.conf.d/vpcd

say() { echo "stack.sh: $*" >&2; }
die() { say "$*"; exit 1; }

reader_of() { echo "Virtual PCD 00 0$1"; }

# pid file holder: prints the pid when the file names a live process whose command is $2.
live_pid() {
    local file=$1 comm=$2 pid
    [[ -f $file ]] || return 1
    pid=$(cat "$file")
    [[ -n $pid && -r /proc/$pid/comm ]] || return 1
    [[ $(cat "/proc/$pid/comm") == "$comm"* ]] || return 1
    echo "$pid"
}

wait_gone() {
    local pid=$1 tries=100
    while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.05; done
    ! kill -0 "$pid" 2>/dev/null
}

# Starts a program in a session of its own, detached from the caller's terminal and pipes, and without the
# caller's other descriptors: flock hands the descriptor of the shared e2e lock to its command, and a daemon that
# kept it would hold the lock for as long as it runs, long after the locked command ended.
start_detached() {
    (
        # Listed before any redirection: a redirection of the loop itself would keep a copy of stderr among them,
        # and closing that copy would leave the program's stderr on /dev/null once the loop ends.
        local fd fds=(/proc/$BASHPID/fd/*)
        for fd in "${fds[@]##*/}"; do
            if ((fd > 2)); then eval "exec $fd>&-"; fi
        done
        exec setsid "$@"
    ) &
}

has_virtual_readers() {
    "$probe" readers 2>/dev/null | grep -qx "$(reader_of 0)"
}

# The vpcd driver listens on 0x8C7B and the next port, which lie inside Linux's ephemeral range: a client
# socket of any other program (even one in TIME-WAIT) may hold one, and the reader then never appears.
# Reserving them keeps them free; without the right to, it goes on as before.
reserve_vpcd_ports() {
    local file=/proc/sys/net/ipv4/ip_local_reserved_ports current
    [[ -w $file ]] || return 0
    current=$(cat "$file")
    [[ ,$current, == *,35963-35964,* ]] && return 0
    echo "${current:+$current,}35963-35964" >"$file" 2>/dev/null || true
}

start_pcscd() {
    mkdir -p "$state"
    reserve_vpcd_ports
    # Detached, so a test runner does not wait for it.
    start_detached pcscd --foreground >>"$state/pcscd.log" 2>&1 </dev/null
    echo $! >"$state/pcscd.pid"
    local tries=200
    until has_virtual_readers; do
        ((tries-- > 0)) || die "pcscd started but shows no \"$(reader_of 0)\" reader (see $state/pcscd.log)"
        sleep 0.05
    done
}

pcscd_up() {
    [[ -x $probe ]] || die "probe program not found: $probe (build the tests first)"
    [[ -f $vpcd_conf ]] || die "the vpcd reader driver is not installed ($vpcd_conf missing): apt-get install vsmartcard-vpcd"
    if pgrep -x pcscd >/dev/null; then
        has_virtual_readers && return 0
        # pcscd reads its reader configuration only when it starts, so one started before the vpcd
        # driver was installed must be restarted. The new one is left running afterwards, as the old one was.
        say "pcscd runs without the virtual readers: restarting it"
        local old
        for old in $(pgrep -x pcscd); do
            kill "$old" 2>/dev/null || true
            wait_gone "$old" || die "pcscd (pid $old) did not stop"
        done
        start_pcscd
        rm -f "$state/pcscd.pid"
        return 0
    fi
    start_pcscd
    say "started pcscd (pid $(cat "$state/pcscd.pid"))"
}

pcscd_down() {
    local pid
    pid=$(live_pid "$state/pcscd.pid" pcscd) || { rm -f "$state/pcscd.pid"; return 0; }
    kill "$pid"
    wait_gone "$pid" || kill -9 "$pid" 2>/dev/null || true
    rm -f "$state/pcscd.pid"
    say "stopped pcscd (pid $pid)"
}

check_slot() {
    [[ $1 == 0 || $1 == 1 ]] || die "slot must be 0 or 1, not '$1'"
}

card_down() {
    local slot=$1 pid
    check_slot "$slot"
    [[ -f $state/card-$slot.pid ]] || return 0
    # A card that took itself out (--remove-after) has exited already; pcscd may not have noticed yet.
    if pid=$(live_pid "$state/card-$slot.pid" quillon-vcard); then
        kill "$pid"
        wait_gone "$pid" || kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$state/card-$slot.pid"
    "$probe" wait-empty "$(reader_of "$slot")" 5000 || say "reader $(reader_of "$slot") still shows a card"
}

card_up() {
    local slot=$1
    shift
    check_slot "$slot"
    [[ -x $vcard ]] || die "virtual card program not found: $vcard"
    mkdir -p "$state"
    card_down "$slot"
    if "$probe" wait-card "$(reader_of "$slot")" 0; then
        die "reader $(reader_of "$slot") already holds a card that this harness did not start"
    fi
    start_detached "$vcard" --slot "$slot" "$@" >>"$state/card-$slot.log" 2>&1 </dev/null
    echo $! >"$state/card-$slot.pid"
    if ! "$probe" wait-card "$(reader_of "$slot")" 10000; then
        card_down "$slot"
        die "the virtual card did not show in $(reader_of "$slot") (see $state/card-$slot.log)"
    fi
}

case ${1:-} in
pcscd-up) pcscd_up ;;
pcscd-down) pcscd_down ;;
card-up) shift; [[ $# -ge 1 ]] || die "card-up needs a slot"; card_up "$@" ;;
card-down) [[ $# -eq 2 ]] || die "card-down needs a slot"; card_down "$2" ;;
*) die "usage: stack.sh pcscd-up | pcscd-down | card-up SLOT [OPTION...] | card-down SLOT" ;;
esac
