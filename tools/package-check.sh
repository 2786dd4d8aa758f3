#!/usr/bin/env bash
# Builds the Debian packages quillon-cli, quillon and dunmere, checks them (lintian --pedantic, desktop entry,
# metainfo, manual pages and their synopses, systemd unit, shipped documents), installs quillon-cli and dunmere
# first and checks that no Qt came with them, runs the installed programs (quillon-cli on the virtual card,
# dunmere with the installed sample settings on a free loopback port), adds quillon and runs the window
# offscreen, and purges them, leaving the machine's set of packages as it was. Runs as root (or with sudo).
#
#   tools/package-check.sh [BUILD_DIR]         default: build-deb (tools/build-packages.sh builds there)
#
# The part that uses pcscd and the virtual card takes the shared lock /tmp/quillon-e2e.lock itself: do not
# run this script under that lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(mkdir -p "${1:-build-deb}" && cd "${1:-build-deb}" && pwd)
packages=(quillon-cli quillon dunmere)
headless=(quillon-cli dunmere)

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
app_built=$(sed -n 's/^QUILLON_BUILD_APP:BOOL=//p' "$build/CMakeCache.txt")
debs=()
for p in "${packages[@]}"; do
    [[ $p == quillon && $app_built != ON ]] && continue
    deb=$(ls "$build/packages/${p}_"*.deb 2>/dev/null | head -n 1)
    [[ -n $deb ]] || die "cpack made no $p package"
    debs+=("$deb")
    echo "-- $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
done

echo "== lintian"
# Every tag fails the check, down to the pedantic ones: a deliberate one is overridden in the package, with the
# reason beside it (packaging/debian/*.lintian-overrides).
lintian --pedantic --display-info --display-experimental --fail-on error,warning,info,pedantic,experimental \
    --tag-display-limit 0 "${debs[@]}"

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
    local p present=()
    for p in "${packages[@]}"; do
        installed "$p" && present+=("$p")
    done
    [[ ${#present[@]} -eq 0 ]] || apt_get purge "${present[@]}" >/dev/null || status=1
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
    for path in /usr/bin/quillon-cli /usr/bin/quillon /usr/sbin/dunmere /etc/dunmere.ini \
        /lib/systemd/system/dunmere.service /usr/share/doc/quillon-cli /usr/share/doc/quillon /usr/share/doc/dunmere /usr/share/quillon; do
        [[ ! -e $path ]] || { say "$path is still there after the purge"; status=1; }
    done
    rm -rf "$work"
    [[ $status -eq 0 ]] && echo "package-check: all passed"
    exit "$status"
}
trap cleanup EXIT

deb_of() { ls "$build/packages/${1}_"*.deb | head -n 1; }

echo "== install quillon-cli and dunmere with apt-get: no Qt"
apt_get install "$(deb_of quillon-cli)" "$(deb_of dunmere)" >/dev/null
! installed quillon || die "installing quillon-cli and dunmere brought in quillon"
brought=$(comm -13 <(echo "$before") <(dpkg-query -W -f='${Package}\n' | sort))
# What the two need, however far down, and what they link: none of it is Qt, also where Qt is installed already.
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "${headless[@]}" 2>/dev/null | grep -v '^ ' | sort -u)
qt=$(grep -iE '^(lib)?qt6|^libqt' <<<"$brought"$'\n'"$closure" | sort -u || true)
[[ -z $qt ]] || die "the runner's packages need Qt: $qt"
for program in /usr/bin/quillon-cli /usr/bin/quillon-vcard /usr/sbin/dunmere; do
    ! ldd "$program" | grep -qi 'libQt' || die "$program links Qt"
done
echo "-- quillon-cli and dunmere brought in $(grep -c . <<<"$brought" || true) packages, none of them Qt"
dpkg-query -W -f='${Conffiles}\n' dunmere | grep -q '^ /etc/dunmere.ini ' || die "/etc/dunmere.ini is not a conffile"

# check_page PROGRAM PAGE: the page's OPTIONS and SYNOPSIS agree with the program's --help.
check_page() {
    bash tests/packaging/man_options.sh "$1" "$2"
    bash tests/packaging/man_synopsis.sh "$1" "$2"
}

# check_docs PACKAGE: links of the shipped documents lead to shipped files, documents over 4 kB are compressed,
# and the upstream change log is there.
check_docs() {
    local dir=/usr/share/doc/$1 doc target
    [[ -f $dir/copyright && -f $dir/changelog.Debian.gz ]] || die "$dir lacks copyright or changelog.Debian.gz"
    [[ -f $dir/changelog.gz || -f $dir/changelog ]] || die "$dir has no upstream change log"
    while IFS= read -r doc; do
        [[ -n $doc ]] && die "$doc is over 4 kB and not compressed"
    done < <(find "$dir" -type f -size +4k ! -name '*.gz' ! -name copyright ! -name '*.png' ! -path '*/examples/*')
    for doc in "$dir"/*.md "$dir"/*.md.gz; do
        [[ -f $doc ]] || continue
        # Markdown links and pictures that are not web addresses or anchors.
        while IFS= read -r target; do
            target=${target%%#*}
            [[ -z $target || $target =~ ^[a-z]+: ]] && continue
            [[ -e $dir/$target ]] || die "$doc links to $target, which is not shipped"
        done < <(zcat -f "$doc" | grep -o '\]([^)]*)' | sed 's/^](//; s/)$//')
    done
}

check_window() {
    [[ -x /usr/bin/quillon ]] || die "the build has the window switched on, but the package holds no /usr/bin/quillon"
    QT_QPA_PLATFORM=offscreen check_page /usr/bin/quillon /usr/share/man/man1/quillon.1.gz
    bash tests/packaging/man_render.sh /usr/share/man/man1/quillon.1.gz
    check_docs quillon
    local desktop id
    for desktop in /usr/share/applications/*.desktop; do
        dpkg -S "$desktop" 2>/dev/null | grep -q '^quillon:' || continue
        id=$(basename "$desktop" .desktop)
        out=$(desktop-file-validate "$desktop" 2>&1) || true
        [[ -z $out ]] || die "desktop-file-validate $desktop: $out"
        grep -qx 'Exec=quillon %f' "$desktop" || die "$desktop does not hand the opened file to quillon"
        [[ -f /usr/share/icons/hicolor/scalable/apps/$id.svg ]] || die "no scalable icon for $desktop"
        for size in 48 64 128; do
            file "/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -q "PNG image data, $size x $size" ||
                die "no ${size}x${size} PNG icon for $desktop"
        done
        appstreamcli validate --pedantic --no-net "/usr/share/metainfo/$id.metainfo.xml"
    done
}

echo "== installed files"
for program in quillon-cli quillon-vcard dunmere; do
    command -v "$program" >/dev/null || [[ -x /usr/sbin/$program ]] || die "$program is not installed"
done
/usr/bin/quillon-cli --version
/usr/bin/quillon-vcard --version
/usr/sbin/dunmere --version
check_page /usr/bin/quillon-cli /usr/share/man/man1/quillon-cli.1.gz
check_page /usr/bin/quillon-vcard /usr/share/man/man1/quillon-vcard.1.gz
check_page /usr/sbin/dunmere /usr/share/man/man8/dunmere.8.gz
bash tests/packaging/man_render.sh /usr/share/man/man1/quillon-cli.1.gz /usr/share/man/man1/quillon-vcard.1.gz \
    /usr/share/man/man8/dunmere.8.gz /usr/share/man/man5/quillon-script.5.gz
man -w quillon-cli quillon-vcard dunmere 5 quillon-script >/dev/null
for program in quillon-cli quillon-vcard dunmere; do
    bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader "$1"; complete -p "$1"' \
        _ "$program" >/dev/null || die "the bash completion of $program does not load"
done
check_docs quillon-cli
check_docs dunmere
# The decoding tables are installed and the installed runner finds them.
/usr/bin/quillon-cli decode --sw 6A82 | grep -q 'File or application not found' ||
    die "quillon-cli decode does not find its tables in /usr/share/quillon"
/usr/bin/quillon-cli decode 6F038401AA | grep -q '^  84 DF name' || die "quillon-cli decode does not name tags"
systemd-analyze verify /lib/systemd/system/dunmere.service
systemd-analyze security --offline=yes /lib/systemd/system/dunmere.service 2>/dev/null | tail -n 1

echo "== the installed quillon-cli and dunmere on the virtual card"
c++ -std=c++20 -O1 tests/e2e/PcscProbe.cpp $(pkg-config --cflags --libs libpcsclite) -o "$work/probe"
export QUILLON_BUILD=$work QUILLON_E2E_STATE=$work/state QUILLON_VCARD=/usr/bin/quillon-vcard \
    QUILLON_PROBE=$work/probe
script=/usr/share/doc/quillon-cli/examples/basic.txt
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

if [[ $app_built == ON ]]; then
    echo "== add quillon with apt-get"
    apt_get install "$(deb_of quillon)" >/dev/null
    check_window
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
