#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with, only those missing; quiet when all are there.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config git
    libpcsclite-dev pcscd vsmartcard-vpcd
    libtomcrypt-dev libedit-dev libssl-dev openssl zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev
    qt6-base-dev fonts-liberation
    clang libclang-rt-14-dev clang-format-14
    pcsc-tools  # its list of known ATRs names the cards in the decoder's tests
    procps libxml2-utils
    scdoc man-db groff-base bsdextrautils
    dpkg-dev lintian desktop-file-utils appstream bash-completion librsvg2-bin
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
