#!/bin/sh
# Installs the Debian packages a task needs; a no-op when all of them are present.
#
#   scripts/install-deps.sh [GROUP...]      no GROUP: every group
#
#   run           build the firmware and orvex-sim, and run it (always included)
#   test          the tests: clang and its sanitizer run-time, GoogleTest, Unicorn, the
#                 benchmark library (the test build compiles the benchmarks too) and the
#                 real clients the tests drive (gdb, sigrok, lcov, callgrind_annotate)
#   bench         running the benchmarks (QEMU and valgrind are their peers and counters)
#   characterise  plotting the characterisation sweeps
#   coverage      make coverage: lcov's genhtml, and headless Chromium to look at its report
#   install       make install: the man page (help2man)
#   package       make package: the man page and the Debian package's dependencies
#                 (dpkg-shlibdeps)
set -eu

# Compilers and build tools, the cross toolchain, and the libraries orvex-sim links.
RUN="make cmake ninja-build pkg-config g++ \
gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi \
libelf-dev libdw-dev zlib1g-dev nettle-dev libcli11-dev libboost-dev nlohmann-json3-dev libyaml-cpp-dev libxbyak-dev libre2-dev"
TEST="clang libclang-rt-14-dev libunicorn-dev libgtest-dev libgmock-dev libbenchmark-dev \
gdb-multiarch sigrok-cli help2man dpkg-dev lintian man-db lcov valgrind"
BENCH="libunicorn-dev libbenchmark-dev qemu-system-arm valgrind"
CHARACTERISE="python3-matplotlib"
COVERAGE="lcov chromium python3"
INSTALL="help2man"
PACKAGE="help2man dpkg-dev"

if [ $# -eq 0 ]; then
    set -- test bench characterise coverage install package
fi
PACKAGES="$RUN"
for group in "$@"; do
    case "$group" in
    run) ;;
    test) PACKAGES="$PACKAGES $TEST" ;;
    bench) PACKAGES="$PACKAGES $BENCH" ;;
    characterise) PACKAGES="$PACKAGES $CHARACTERISE" ;;
    coverage) PACKAGES="$PACKAGES $COVERAGE" ;;
    install) PACKAGES="$PACKAGES $INSTALL" ;;
    package) PACKAGES="$PACKAGES $PACKAGE" ;;
    *)
        echo "install-deps: no package group named '$group'; choose from run, test, bench," \
             "characterise, coverage, install, package (none: all of them)" >&2
        exit 2
        ;;
    esac
done

# One query for all of them (a package dpkg does not know is simply not listed).
# shellcheck disable=SC2086
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' $PACKAGES 2>/dev/null |
    awk '$2 == "install" && $4 == "installed" { printf "%s ", $1 }')"
missing=""
for p in $PACKAGES; do
    case " $missing " in *" $p "*) continue ;; esac  # listed by two groups
    case "$installed" in *" $p "*) ;; *) missing="$missing $p" ;; esac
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
# Another apt or dpkg at work (a second build, unattended upgrades) holds the lock: wait for it.
LOCK_WAIT="-o DPkg::Lock::Timeout=600"
# shellcheck disable=SC2086
$SUDO apt-get $LOCK_WAIT update -q
# shellcheck disable=SC2086
$SUDO apt-get $LOCK_WAIT install -y -q --no-install-recommends $missing
