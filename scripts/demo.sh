#!/usr/bin/env bash
# Builds the suite and runs its main job on an embedded default.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"
build/bin/pki_demo
