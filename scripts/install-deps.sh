#!/bin/sh
# Installs every Debian package the build and the tests need; a no-op when all are present.
# With --bench, also what only the benchmarks use (QEMU, the peer of bench_peers).
set -eu

PACKAGES="make cmake ninja-build pkg-config g++ clang libclang-rt-14-dev \
gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi \
libelf-dev libunicorn-dev libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev \
gdb-multiarch sigrok-cli"
if [ "${1:-}" = "--bench" ]; then
    PACKAGES="$PACKAGES qemu-system-arm"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "install-deps: installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "install-deps: need root or sudo to install:$missing" >&2
    echo "install-deps: install them by hand with apt-get, then run make again" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
