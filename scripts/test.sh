#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests.
#   scripts/test.sh          plain build in build/, every test
#   scripts/test.sh --asan   clang build with AddressSanitizer, UBSan and the fuzz harnesses in build-asan/,
#                            every test, then each fuzz harness for a short bounded time
#   scripts/test.sh --tsan   clang build with ThreadSanitizer in build-tsan/, the tests labelled "threaded"
# Every mode builds with warnings as errors (VELMORIN_WERROR). On a fresh 8-core machine the plain mode
# takes about 7 minutes with the package install and the build (18 beside other jobs).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/test.sh [--asan | --tsan]"
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
}

mode=plain
if (($# > 1)); then
  echo "test.sh: one argument at most" >&2
  usage >&2
  exit 2
fi
case "${1:-}" in
  "") ;;
  --asan) mode=asan ;;
  --tsan) mode=tsan ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    echo "test.sh: unknown argument: $1" >&2
    usage >&2
    exit 2
    ;;
esac

scripts/setup.sh

jobs=$(nproc)
# Seconds each fuzz harness runs in the --asan mode.
fuzz_seconds=20

case "$mode" in
  plain)
    cmake -S . -B build -G Ninja -DVELMORIN_WERROR=ON
    cmake --build build -j"$jobs"
    ctest --test-dir build --output-on-failure -j"$jobs"
    ;;
  asan)
    CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DVELMORIN_SANITIZE=ON -DVELMORIN_FUZZ=ON -DVELMORIN_WERROR=ON
    cmake --build build-asan -j"$jobs"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
    # Short bounded run of every fuzz harness, seeded from its corpus folder when it has one; the
    # harnesses run side by side, one per core.
    if [ -d build-asan/fuzz ]; then
      export fuzz_seconds
      find build-asan/fuzz -maxdepth 1 -type f -executable -print0 | sort -z |
        xargs -0 -r -n 1 -P "$jobs" bash -c '
          f=$1
          name=$(basename "$f")
          corpus=$(find . -path ./build\* -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -1)
          work=$(mktemp -d)
          if "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" \
            ${corpus:+"$corpus"} >"$work.log" 2>&1; then
            echo "fuzz: $name: clean for $fuzz_seconds s"
            rm -rf "$work" "$work.log"
          else
            echo "fuzz: $name: FAILED (finding and log kept in $work)"
            tail -50 "$work.log"
            exit 255
          fi' fuzz
    fi
    ;;
  tsan)
    CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DVELMORIN_TSAN=ON -DVELMORIN_WERROR=ON
    cmake --build build-tsan -j"$jobs"
    # Any report fails its test; the suppressions cover only libraries built without the sanitizer.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
    # Tests that wait for a fix outside the suite (tests/tsan-pending.txt) stay out, by exact name.
    pending=$({ grep -v -e '^#' -e '^[[:space:]]*$' tests/tsan-pending.txt || true; } |
      sed 's/[][\.*^$()+?{}|]/\\&/g' | paste -sd '|' -)
    ctest --test-dir build-tsan -L threaded ${pending:+-E "^($pending)\$"} --output-on-failure -j"$jobs"
    ;;
esac
