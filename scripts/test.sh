#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh          plain build in build/
#   scripts/test.sh --asan   clang build with AddressSanitizer, UBSan and the fuzz harnesses in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
[ "${1:-}" = "--asan" ] && mode=asan

scripts/setup.sh

jobs=$(nproc)
if [ "$mode" = plain ]; then
  cmake -S . -B build -G Ninja
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$jobs"
else
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVELMORIN_SANITIZE=ON -DVELMORIN_FUZZ=ON
  cmake --build build-asan -j"$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
  # Short bounded run of every fuzz harness, seeded from its corpus folder when it has one.
  if [ -d build-asan/fuzz ]; then
    for f in build-asan/fuzz/*; do
      [ -x "$f" ] || continue
      name=$(basename "$f")
      corpus=$(find . -path ./build\* -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -1)
      work=$(mktemp -d)
      echo "fuzz: $name"
      "$f" -max_total_time=20 -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" ${corpus:+"$corpus"} >"$work.log" 2>&1 \
        || { tail -50 "$work.log"; exit 1; }
      rm -rf "$work" "$work.log"
    done
  fi
fi
