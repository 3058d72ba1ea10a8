#!/usr/bin/env bash
# install_check.sh BUILD: installs BUILD into a temporary prefix with "cmake --install BUILD --prefix P",
# as the README says, and checks from there what a user meets:
#  - P/bin holds the programs and the modules side by side; P/lib/systemd/system the three service units,
#    each starting its program from P/bin with --foreground and making the device folder; where there is
#    systemd-analyze, each unit verifies clean and its exposure figure (security --offline) is printed
#    and below 5.0;
#  - a program and a module run from the prefix: the installed tovelin-sim serves a token, taking its
#    commands through a control FIFO, and pkcs11-tool lists it through the installed tovelin11.so;
#  - the reader service, the HID proxy service and the watchdog, started as their units start them, come
#    up and end on SIGTERM with status 0.
# SANITIZER_RUNTIME, when set, is preloaded into pkcs11-tool, which is not built with our sanitizer.
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
pids=()
# cmake --install writes its manifest into the build tree: the one there before (a user's own install)
# is put back, and none is left where there was none.
manifest=$build/install_manifest.txt
if [ -e "$manifest" ]; then cp -p "$manifest" "$work.manifest"; fi
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -e "$work.manifest" ]; then mv -f "$work.manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
# Waits up to 30 s for a line that starts with $2 in the file $1.
await() {
  for _ in $(seq 3000); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "--- $1"; cat "$1" || true
  fail "no line \"$2\" within 30 s"
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
bin=$prefix/bin

for program in mirabexwebapi_gui mirabexwebapi_srv mirabexwebapi_sw Tovelin_VCR_Service Tovelin_Token_Manager \
  Seedwarden binmover64 Tovelin_Installer Tovelin_Unistaller signsetpick hid-proxy-service tovelin-sim \
  hid-token-sim kmtvxe_demo; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not installed"
done
for module in kmtvxe kmtvxe_p11engine tovelin11 TovelinHID_Pkcs11 Pkcs11-Junction Quillcard kmtvxe_p11junction; do
  [ -f "$bin/$module.so" ] || fail "$bin/$module.so is not installed"
done
for unit in mirabexwebapi_srv Tovelin_VCR_Service hid-proxy-service; do
  file=$prefix/lib/systemd/system/$unit.service
  [ -f "$file" ] || fail "$file is not installed"
  exec=$(sed -n 's/^ExecStart=//p' "$file")
  [ "$exec" = "$bin/$unit --foreground" ] || fail "$file starts \"$exec\", not \"$bin/$unit --foreground\""
  # Each service that reads the device folder has systemd make it (and keep it: others use it too).
  grep -Eq '^RuntimeDirectory=(.* )?velmorin/devices( |$)' "$file" && grep -q '^RuntimeDirectoryPreserve=yes' "$file" ||
    fail "$file does not make the device folder /run/velmorin/devices through RuntimeDirectory="
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$file" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify $file"; }
    # How exposed each confined unit is: below 5.0 ("OK") for each of the three.
    systemd-analyze security --offline=true --no-pager "$file" >"$work/security.log" 2>&1 ||
      { cat "$work/security.log"; fail "systemd-analyze security $file"; }
    exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.log")
    [ -n "$exposure" ] || { cat "$work/security.log"; fail "no exposure level for $file"; }
    echo "exposure: $unit.service $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e < 5.0) }' || { cat "$work/security.log"; fail "$unit.service is exposed $exposure, not below 5.0"; }
  fi
done
echo "installed: programs and modules in $bin, units in $prefix/lib/systemd/system"

# A program and a module from the prefix.
export VELMORIN_DEVICE_DIR=$work/devices VELMORIN_IPC_PREFIX=${VELMORIN_IPC_PREFIX:-}install$$_
mkdir "$VELMORIN_DEVICE_DIR"
"$bin/tovelin-sim" --token id=t1,label=Installed --control "$work/sim.ctl" </dev/null >"$work/sim.out" 2>&1 &
pids+=($!)
await "$work/sim.out" ready
tool_env=()
[ -z "${SANITIZER_RUNTIME:-}" ] || tool_env=(env LD_PRELOAD="$SANITIZER_RUNTIME" ASAN_OPTIONS=detect_leaks=0)
"${tool_env[@]}" pkcs11-tool --module "$bin/tovelin11.so" -L >"$work/tool.out" 2>&1 ||
  { cat "$work/tool.out"; fail "pkcs11-tool -L over $bin/tovelin11.so"; }
grep -q "token label *: Installed" "$work/tool.out" || { cat "$work/tool.out"; fail "the token is not listed"; }
echo list >"$work/sim.ctl"
await "$work/sim.out" "listed 1"
echo quit >"$work/sim.ctl"
wait "${pids[0]}" || fail "tovelin-sim ended with status $?"
echo "ran: tovelin-sim from the prefix served a token that pkcs11-tool listed through the installed tovelin11.so"

# The services as their units start them.
export VELMORIN_PIPE_DIR=$work/pipes VELMORIN_REGISTRY_DIR=$work/registry VELMORIN_DRIVE_DIR=$work/drive_c
mkdir -m 755 "$VELMORIN_PIPE_DIR"
for unit in Tovelin_VCR_Service:started hid-proxy-service:ready "mirabexwebapi_srv:mirabexwebapi_srv: watching"; do
  name=${unit%%:*}
  exec=$(sed -n 's/^ExecStart=//p' "$prefix/lib/systemd/system/$name.service")
  $exec </dev/null >"$work/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  await "$work/$name.out" "${unit#*:}"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/$name.out"; fail "$exec ended with status $status on SIGTERM"; }
  echo "ran: $exec came up and stopped on SIGTERM"
done
