#!/usr/bin/env bash
# demo_leftovers.sh SOURCE BUILD: runs the demo's web API step (webapi/tools/demo_webapi.sh) on BUILD, as
# scripts/demo.sh does, and fails when it does not end with 0 or when it leaves anything of its named
# objects in /dev/shm: the user's folder of its IPC prefix stays when its last object goes, so the demo
# has to remove it with them.
set -euo pipefail
source=$(realpath "$1") build=$(realpath "$2")
ours() { find /dev/shm -maxdepth 1 -name 'velmorin.webapi-demo-*' -user "$(id -u)" -printf '%f\n' | sort; }
before=$(ours)
status=0
out=$("$source/webapi/tools/demo_webapi.sh" "$build" 2>&1) || status=$?
left=$(comm -13 <(printf '%s\n' "$before") <(ours))
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$out"
  echo "FAIL: demo_webapi.sh ended with $status"
  exit 1
fi
if [ -n "$left" ]; then
  printf 'FAIL: the demo left in /dev/shm:\n%s\n' "$left"
  exit 1
fi
echo "the demo's web API step signed and left nothing in /dev/shm"
