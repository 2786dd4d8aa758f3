#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, checks the formatting, builds with warnings as errors, runs every test,
# builds the Debian packages and tries them out (installed, run, purged), runs the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs the fuzzers briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash tools/install-deps.sh
jobs=$(nproc)

echo "== format (clang-format-14 with the project's .clang-format)"
# Every C++ file of the tree must come out of the formatter unchanged; the check runs first because it is quick.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t sources < <(git ls-files '*.cpp' '*.h')
else
    mapfile -t sources < <(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
clang-format-14 --dry-run --Werror "${sources[@]}"

echo "== build (warnings as errors)"
cmake --preset ci >/dev/null
cmake --build build-ci -j "$jobs"
echo "== tests"
ctest --test-dir build-ci --output-on-failure -j "$jobs" --timeout 300

echo "== Debian packages: build, check, install, run, purge"
bash tools/package-check.sh build-deb

echo "== build (ASan + UBSan)"
cmake --preset asan >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

echo "== fuzzers (bounded runs)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON \
    -DQUILLON_BUILD_BENCH=OFF >/dev/null
# Only the fuzz targets: every other binary was built and run twice already.
fuzzers=$(ninja -C build-fuzz -t targets all | sed -n 's/^\([A-Za-z0-9_]*fuzz[A-Za-z0-9_]*\): phony$/\1/p' | grep -v '^cmake_')
cmake --build build-fuzz -j "$jobs" --target $fuzzers
ctest --test-dir build-fuzz --output-on-failure -L fuzz --timeout 300
