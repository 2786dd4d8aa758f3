#!/usr/bin/env bash
# Builds the Debian packages quillon and dunmere, checks them (lintian, desktop entry, metainfo, manual pages,
# systemd unit), installs them with apt-get, runs the installed programs (quillon-cli on the virtual card,
# dunmere with the installed sample settings on a free loopback port, the window offscreen), and purges them,
# leaving the machine's set of packages as it was. Runs as root (or with sudo).
#
#   tools/package-check.sh [BUILD_DIR]         default: build-deb (tools/build-packages.sh builds there)
#
# The part that uses pcscd and the virtual card takes the shared lock /tmp/quillon-e2e.lock itself: do not
# run this script under that lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(mkdir -p "${1:-build-deb}" && cd "${1:-build-deb}" && pwd)
packages=(quillon dunmere)

say() { echo "package-check: $*" >&2; }
die() { say "$*"; exit 1; }

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for p in "${packages[@]}"; do
    if installed "$p"; then
        die "package $p is installed already: this check installs and purges its own build (apt-get purge $p first)"
    fi
done

echo "== build the packages"
bash tools/build-packages.sh "$build"
debs=()
for p in "${packages[@]}"; do
    deb=$(ls "$build/packages/${p}_"*.deb 2>/dev/null | head -n 1)
    [[ -n $deb ]] || die "cpack made no $p package"
    debs+=("$deb")
    echo "-- $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
done
app_built=$(sed -n 's/^QUILLON_BUILD_APP:BOOL=//p' "$build/CMakeCache.txt")

echo "== lintian"
# Errors fail the check; warnings are shown (the issue note lists the ones left and why).
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"

work=$(mktemp -d)
chmod 755 "$work"
before=$(dpkg-query -W -f='${Package}\n' | sort)
daemon_pid=""
stack_up=""
cleanup() {
    local status=$?
    [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    if [[ -n $stack_up ]]; then
        bash tests/e2e/stack.sh card-down 0 || true
        bash tests/e2e/stack.sh pcscd-down || true
    fi
    echo "== purge the packages"
    apt_get purge "${packages[@]}" >/dev/null || status=1
    # Whatever the installation pulled in goes too, so the machine has the packages it had before.
    local extra
    extra=$(comm -13 <(echo "$before") <(dpkg-query -W -f='${Package}\n' | sort))
    if [[ -n $extra ]]; then
        say "purging what the installation brought in: $extra"
        apt_get purge $extra >/dev/null || status=1
    fi
    if [[ $(dpkg-query -W -f='${Package}\n' | sort) != "$before" ]]; then
        say "the package set differs from the one before the installation"
        status=1
    fi
    for path in /usr/bin/quillon-cli /usr/sbin/dunmere /etc/dunmere.ini /lib/systemd/system/dunmere.service; do
        [[ ! -e $path ]] || { say "$path is still there after the purge"; status=1; }
    done
    rm -rf "$work"
    [[ $status -eq 0 ]] && echo "package-check: all passed"
    exit "$status"
}
trap cleanup EXIT

echo "== install with apt-get"
apt_get install "${debs[@]}" >/dev/null
dpkg-query -W -f='${Conffiles}\n' dunmere | grep -q '^ /etc/dunmere.ini ' || die "/etc/dunmere.ini is not a conffile"

echo "== installed files"
for program in quillon-cli quillon-vcard dunmere; do
    command -v "$program" >/dev/null || [[ -x /usr/sbin/$program ]] || die "$program is not installed"
done
/usr/bin/quillon-cli --version
/usr/bin/quillon-vcard --version
/usr/sbin/dunmere --version
pages=(/usr/share/man/man1/quillon-cli.1.gz /usr/share/man/man1/quillon-vcard.1.gz /usr/share/man/man8/dunmere.8.gz)
bash tests/packaging/man_options.sh /usr/bin/quillon-cli /usr/share/man/man1/quillon-cli.1.gz
bash tests/packaging/man_options.sh /usr/bin/quillon-vcard /usr/share/man/man1/quillon-vcard.1.gz
bash tests/packaging/man_options.sh /usr/sbin/dunmere /usr/share/man/man8/dunmere.8.gz
if [[ -x /usr/bin/quillon ]]; then
    pages+=(/usr/share/man/man1/quillon.1.gz)
    QT_QPA_PLATFORM=offscreen bash tests/packaging/man_options.sh /usr/bin/quillon /usr/share/man/man1/quillon.1.gz
fi
bash tests/packaging/man_render.sh "${pages[@]}"
man -w quillon-cli quillon-vcard dunmere >/dev/null
# The loader answers 124 ("try again") when it found and sourced a completion.
bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader quillon-cli;
    complete -p quillon-cli' >/dev/null || die "the bash completion of quillon-cli does not load"
systemd-analyze verify /lib/systemd/system/dunmere.service
systemd-analyze security --offline=yes /lib/systemd/system/dunmere.service 2>/dev/null | tail -n 1
if [[ $app_built == ON || -x /usr/bin/quillon ]]; then
    [[ -x /usr/bin/quillon ]] || die "the build has the window switched on, but the package holds no /usr/bin/quillon"
    for desktop in /usr/share/applications/*.desktop; do
        dpkg -S "$desktop" 2>/dev/null | grep -q '^quillon:' || continue
        out=$(desktop-file-validate "$desktop" 2>&1) || true
        [[ -z $out ]] || die "desktop-file-validate $desktop: $out"
        [[ -f /usr/share/icons/hicolor/scalable/apps/$(basename "$desktop" .desktop).svg ]] ||
            die "no scalable icon for $desktop"
        appstreamcli validate --no-net "/usr/share/metainfo/$(basename "$desktop" .desktop).metainfo.xml"
    done
fi

echo "== the installed quillon-cli and dunmere on the virtual card"
c++ -std=c++20 -O1 tests/e2e/PcscProbe.cpp $(pkg-config --cflags --libs libpcsclite) -o "$work/probe"
export QUILLON_BUILD=$work QUILLON_E2E_STATE=$work/state QUILLON_VCARD=/usr/bin/quillon-vcard \
    QUILLON_PROBE=$work/probe
script=/usr/share/doc/quillon/examples/basic.txt
exec 9>/tmp/quillon-e2e.lock
flock -w 1800 9 || die "the shared lock /tmp/quillon-e2e.lock stayed taken"
stack_up=1
bash tests/e2e/stack.sh pcscd-up
bash tests/e2e/stack.sh card-up 0
/usr/bin/quillon-cli --no-color -q -r "Virtual PCD 00 00" --log "$work/local.log" "$script"
echo "-- quillon-cli ran $script: $(grep -c . "$work/local.log") log lines"

# The daemon as its unit runs it: an unprivileged user, the installed settings with only the port changed.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((30000 + RANDOM % 20000)))
sed "s/^PortNumber=.*/PortNumber=$port/" /etc/dunmere.ini >"$work/dunmere.ini"
chmod 644 "$work/dunmere.ini"
grep -qx 'ListenAddress=127.0.0.1' "$work/dunmere.ini" || die "the sample settings do not keep to the loopback address"
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/sbin/dunmere --config "$work/dunmere.ini" -v \
    2>"$work/dunmere.err" &
daemon_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done
/usr/bin/quillon-cli --no-color -q -r "Virtual PCD 00 00" --remote "127.0.0.1:$port" --log "$work/remote.log" "$script"
grep -q 'Connect: 127.0.0.1' "$work/dunmere.err" || die "dunmere logged no connection: $(cat "$work/dunmere.err")"
kill "$daemon_pid"
wait "$daemon_pid" || die "dunmere did not end cleanly on SIGTERM"
daemon_pid=""
echo "-- dunmere served the same script on 127.0.0.1:$port as an unprivileged user"
bash tests/e2e/stack.sh card-down 0
bash tests/e2e/stack.sh pcscd-down
stack_up=""
flock -u 9

if [[ -x /usr/bin/quillon ]]; then
    echo "== the installed window, offscreen"
    /usr/bin/quillon --version
    # The window has no switch to quit after start: it must still be up after a few seconds of running
    # (status 124 from timeout), with its files in the scratch folder.
    status=0
    HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=offscreen \
        timeout 5 /usr/bin/quillon --settings "$work/window.ini" --collection "$work/window.rss" || status=$?
    [[ $status -eq 124 ]] || die "the window ended by itself with status $status"
    echo "-- the window ran offscreen for 5 seconds"
fi
