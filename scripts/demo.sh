#!/usr/bin/env bash
# Builds the suite and runs its main job on an embedded default, one step after the other:
#  1. the PKI object library on a fresh certificate and request;
#  2. the core library kmtvxe.so over a SoftHSM2 token holding a key and its certificate: lists it and
#     signs a text on the token; openssl checks the signature against the certificate;
#  3. the PKCS#11 junction over the same SoftHSM2 token, driven by pkcs11-tool: it lists the token and
#     signs a text; openssl checks the signature and the junction's call log records the calls;
#  4. the web API program: a page in headless Chromium signs a text through it on a SoftHSM2 token (the PIN
#     typed into its signature panel by a prepared script); openssl checks the signature;
#  5. the Tovelin token module tovelin11.so over two simulated tokens (HID and mass storage), driven by
#     pkcs11-tool: a key pair generated on a token signs a text, and openssl checks the signature;
#  6. the HID token module TovelinHID_Pkcs11.so over a simulated HID token, driven by pkcs11-tool: the
#     token is initialised, a key pair generated on it signs a text, and openssl checks the signature.
# The screen gets one line a step and a summary at the end; what the steps print in full goes to the
# files they name under demo-out/. Everything the demo makes outside demo-out/ (its work folder, the
# simulator, the named shared-memory objects of its own IPC prefix) is removed when it ends, whether
# it succeeded or not.
set -euo pipefail
case "${1:-}" in
  "") ;;
  -h | --help)
    echo "usage: scripts/demo.sh"
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 0
    ;;
  *)
    echo "demo.sh: unknown argument: $1 (usage: scripts/demo.sh)" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."

out=$PWD/demo-out
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
export VELMORIN_IPC_PREFIX=demo$$-
sim_pid=""
summary=()

cleanup() {
  local status=$?
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  # Named objects live in /dev/shm as velmorin.<prefix>... (semaphores with a "sem." in front), most of
  # them in the user's folder velmorin.<prefix>u<uid>, which stays when its last object goes.
  rm -rf /dev/shm/velmorin."$VELMORIN_IPC_PREFIX"* /dev/shm/sem.velmorin."$VELMORIN_IPC_PREFIX"* || true
  if [ "$status" -ne 0 ]; then
    echo "demo: failed (exit $status); the step's output is in $out" >&2
  fi
  exit "$status"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }

# Runs a command with its output in a file; on failure shows the file's end.
logged() {
  local file=$1
  shift
  if ! "$@" >"$file" 2>&1; then
    tail -20 "$file" >&2
    return 1
  fi
}

step "Build"
logged "$out/setup.log" scripts/setup.sh
logged "$out/build.log" bash -c 'cmake -S . -B build -G Ninja && cmake --build build -j"$(nproc)"'
bin=$PWD/build/bin
note "built in build/ (log: demo-out/build.log)"

step "PKI object library"
logged "$out/pki.txt" "$bin/pki_demo"
note "$(head -1 "$out/pki.txt")"
note "certificate and request dumps: demo-out/pki.txt"
summary+=("PKI library: built, signed and dumped a certificate and a PKCS#10 request (demo-out/pki.txt)")

step "Core library over a SoftHSM2 token"
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" \
  >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
module=/usr/lib/softhsm/libsofthsm2.so
label="demo token"
softhsm2-util --init-token --free --label "$label" --so-pin 87654321 --pin 12345678 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -days 365 -subj "/CN=Demo Signer/O=Velmorin" \
  -outform DER -out "$work/cert.der" 2>/dev/null
openssl pkey -in "$work/key.pem" -outform DER -out "$work/key.der"
# The key ID the suite uses: SHA-1 of the RSAPublicKey DER.
id=$(openssl rsa -in "$work/key.pem" -RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha1 -r | cut -d' ' -f1)
for type in privkey cert; do
  file=$work/key.der
  [ "$type" = cert ] && file=$work/cert.der
  logged "$out/pkcs11-tool.log" pkcs11-tool --module "$module" --login --pin 12345678 --write-object "$file" \
    --type "$type" --id "$id" --label "Demo Signer"
done
note "token \"$label\" holds an RSA-2048 key and its certificate (key ID $id)"
text="Signed on the token through the core library"
# SoftHSM2 always adds one empty slot for the next token; the listing in the file shows it too.
logged "$out/core.txt" bash -c 'printf "12345678\n" | "$@"' - "$bin/kmtvxe_demo" "$bin/kmtvxe.so" "$module" - "$text"
sed -n 's/^signature: //p' "$out/core.txt" | openssl base64 -d -A >"$work/sig.bin"
printf '%s' "$text" >"$work/text.txt"
openssl x509 -inform DER -in "$work/cert.der" -pubkey -noout >"$work/pub.pem"
verdict=$(openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.bin" "$work/text.txt" 2>&1 || true)
note "listing, certificate information and signature: demo-out/core.txt"
note "openssl: $verdict"
[ "$verdict" = "Verified OK" ]
summary+=("Core library: signed \"$text\" (PKCS#1 v1.5, SHA-256) with key $id on SoftHSM2 token \"$label\";")
summary+=("              openssl verified the signature against the certificate: $verdict")

step "PKCS#11 junction over the SoftHSM2 token"
# The junction reads the .cfg beside itself, so it runs from a copy in the work folder.
mkdir "$work/junction"
cp "$bin/Pkcs11-Junction.so" "$work/junction/"
printf '[LOG]\nPATH=%s\n[Cryptoki]\nLIBRARY_0=%s\n' "$out/junction-calls.log" "$module" \
  >"$work/junction/Pkcs11-Junction.cfg"
junction=$work/junction/Pkcs11-Junction.so
logged "$out/junction.txt" pkcs11-tool --module "$junction" -L
jtext="Signed through the PKCS#11 junction"
printf '%s' "$jtext" >"$work/j-data.txt"
logged "$out/junction-sign.txt" pkcs11-tool --module "$junction" --token-label "$label" --login --pin 12345678 \
  --sign --id "$id" -m SHA256-RSA-PKCS -i "$work/j-data.txt" -o "$work/j-sig.bin"
jverdict=$(openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/j-sig.bin" "$work/j-data.txt" 2>&1 || true)
jcalls=$(grep -cE ': C_[A-Za-z]+$' "$out/junction-calls.log" || true)
note "pkcs11-tool lists and signs through the junction; its call log: demo-out/junction-calls.log"
note "openssl: $jverdict"
[ "$jverdict" = "Verified OK" ]
summary+=("Junction: pkcs11-tool signed \"$jtext\" on the SoftHSM2 token through Pkcs11-Junction.so;")
summary+=("          openssl: $jverdict; its call log holds $jcalls calls (demo-out/junction-calls.log)")

step "Web API: a web page signs through the program"
logged "$out/webapi.txt" webapi/tools/demo_webapi.sh build
while read -r line; do note "$line"; done <"$out/webapi.txt"
grep -q '^openssl: Verified OK' "$out/webapi.txt"
summary+=("Web API: a page in headless Chromium signed a text through mirabexwebapi_gui and kmtvxe.so;")
summary+=("         openssl verified the signature against the token's certificate: Verified OK")

step "tovelin11.so over simulated Tovelin tokens"
export VELMORIN_DEVICE_DIR=$work/devices
mkdir -p "$VELMORIN_DEVICE_DIR"
coproc SIM { "$bin/tovelin-sim" --dir "$VELMORIN_DEVICE_DIR" \
  --token id=hid1,transport=hid,serial=TV00000000000001,label=Demo-HID,user-pin=12345678 \
  --token id=msd1,transport=msd,serial=TV00000000000002,label=Demo-MSD,user-pin=12345678,drive=E,device-number=3 \
  2>&1; }
sim_pid=$SIM_PID
while read -r line <&"${SIM[0]}"; do case $line in ready*) break ;; esac; done
t11=$bin/tovelin11.so
logged "$out/tovelin11.txt" pkcs11-tool --module "$t11" -L
tokens=$(grep -c "token label" "$out/tovelin11.txt" || true)
note "pkcs11-tool sees $tokens tokens (slot list: demo-out/tovelin11.txt)"
logged "$out/tovelin11-login.txt" pkcs11-tool --module "$t11" --slot 0 --login --pin 12345678 -I
note "login on slot 0: OK"
# A key pair made on the simulated token signs a text; openssl checks it with the public key read back.
t11login=(pkcs11-tool --module "$t11" --slot 0 --login --pin 12345678)
logged "$out/tovelin11-keygen.txt" "${t11login[@]}" --keypairgen --key-type rsa:2048 --id d1 --label demo-key
t11text="Signed on a simulated Tovelin token"
printf '%s' "$t11text" >"$work/t11-data.txt"
logged "$out/tovelin11-sign.txt" "${t11login[@]}" --sign --id d1 -m SHA256-RSA-PKCS-PSS \
  -i "$work/t11-data.txt" -o "$out/tovelin11-signature.bin"
logged "$out/tovelin11-pubkey.txt" pkcs11-tool --module "$t11" --slot 0 --read-object --type pubkey --id d1 \
  -o "$work/t11-pub.der"
openssl pkey -pubin -inform DER -in "$work/t11-pub.der" -out "$out/tovelin11-pub.pem"
t11verdict=$(openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto \
  -verify "$out/tovelin11-pub.pem" -signature "$out/tovelin11-signature.bin" "$work/t11-data.txt" 2>&1 || true)
note "RSA-2048 key pair generated on the token; \"$t11text\" signed with SHA-256 RSA-PSS"
note "openssl: $t11verdict"
[ "$t11verdict" = "Verified OK" ]
echo quit >&"${SIM[1]}"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
summary+=("tovelin11.so: pkcs11-tool listed $tokens simulated tokens (HID and mass storage), logged in to slot 0,")
summary+=("              generated an RSA-2048 key pair on it and signed a text; openssl: $t11verdict")

step "TovelinHID_Pkcs11.so over a simulated HID token"
export VELMORIN_HID_SETTINGS=$work/hid_token.conf
# The device filter that finds the simulator's HID transports; the file holds a key, so it is owner-only.
printf '[hid_token]\ndevice_filter = tr5400,unused,vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250\n' \
  >"$VELMORIN_HID_SETTINGS"
chmod 600 "$VELMORIN_HID_SETTINGS"
coproc HIDSIM { "$bin/hid-token-sim" --dir "$VELMORIN_DEVICE_DIR" --token id=h1,transport=hid65 2>&1; }
sim_pid=$HIDSIM_PID
while read -r line <&"${HIDSIM[0]}"; do case $line in ready*) break ;; esac; done
hid=(pkcs11-tool --module "$bin/TovelinHID_Pkcs11.so")
logged "$out/hid.txt" "${hid[@]}" -L
logged "$out/hid-init.txt" "${hid[@]}" --init-token --so-pin 87654321 --label demo-hid
logged "$out/hid-initpin.txt" "${hid[@]}" --login --login-type so --so-pin 87654321 --init-pin --pin 12345678
logged "$out/hid-keygen.txt" "${hid[@]}" --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 01 \
  --label demo-key
htext="Signed on a simulated HID token"
printf '%s' "$htext" >"$work/hid-data.txt"
logged "$out/hid-sign.txt" "${hid[@]}" --login --pin 12345678 --sign -m SHA256-RSA-PKCS --id 01 \
  -i "$work/hid-data.txt" -o "$out/hid-signature.bin"
logged "$out/hid-pubkey.txt" "${hid[@]}" --read-object --type pubkey --id 01 -o "$work/hid-pub.der"
openssl pkey -pubin -inform DER -in "$work/hid-pub.der" -out "$out/hid-pub.pem"
hverdict=$(openssl dgst -sha256 -verify "$out/hid-pub.pem" -signature "$out/hid-signature.bin" \
  "$work/hid-data.txt" 2>&1 || true)
note "token initialised, RSA-2048 key pair generated on it; \"$htext\" signed with SHA-256 RSA PKCS#1 v1.5"
note "openssl: $hverdict"
[ "$hverdict" = "Verified OK" ]
echo quit >&"${HIDSIM[1]}"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
summary+=("TovelinHID_Pkcs11.so: pkcs11-tool initialised a simulated HID token, generated an RSA-2048 key")
summary+=("                      pair on it and signed a text; openssl: $hverdict")

step "Summary"
for line in "${summary[@]}"; do note "$line"; done
note "full output of every step: demo-out/"
