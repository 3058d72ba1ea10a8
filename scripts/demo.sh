#!/usr/bin/env bash
# Builds the suite and runs its main job on an embedded default:
#  1. the PKI object library on a fresh certificate and request;
#  2. the core library kmtvxe.so over a SoftHSM2 token holding a key and its certificate: lists it and
#     signs a text on the token; openssl checks the signature against the certificate;
#  3. the Tovelin token module tovelin11.so over two simulated tokens (HID and mass storage), driven by
#     pkcs11-tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"
bin=$PWD/build/bin

echo "== PKI object library"
"$bin/pki_demo"

echo
echo "== Core library over a SoftHSM2 token"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
module=/usr/lib/softhsm/libsofthsm2.so
softhsm2-util --init-token --free --label "demo token" --so-pin 87654321 --pin 12345678 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -days 365 -subj "/CN=Demo Signer/O=Velmorin" \
  -outform DER -out "$work/cert.der" 2>/dev/null
openssl pkey -in "$work/key.pem" -outform DER -out "$work/key.der"
# The key ID the suite uses: SHA-1 of the RSAPublicKey DER.
id=$(openssl rsa -in "$work/key.pem" -RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha1 -r | cut -d' ' -f1)
pkcs11-tool --module "$module" --login --pin 12345678 --write-object "$work/key.der" --type privkey \
  --id "$id" --label "Demo Signer" >/dev/null 2>&1
pkcs11-tool --module "$module" --login --pin 12345678 --write-object "$work/cert.der" --type cert \
  --id "$id" --label "Demo Signer" >/dev/null 2>&1
text="Signed on the token through the core library"
"$bin/kmtvxe_demo" "$bin/kmtvxe.so" "$module" 12345678 "$text" | tee "$work/demo.out"
sed -n 's/^signature: //p' "$work/demo.out" | openssl base64 -d -A >"$work/sig.bin"
printf '%s' "$text" >"$work/text.txt"
openssl x509 -inform DER -in "$work/cert.der" -pubkey -noout >"$work/pub.pem"
echo -n "openssl: "
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.bin" "$work/text.txt"

echo
echo "== tovelin11.so over simulated Tovelin tokens"
export VELMORIN_DEVICE_DIR=$work/devices VELMORIN_IPC_PREFIX=demo$$-
mkdir -p "$VELMORIN_DEVICE_DIR"
coproc SIM { "$bin/tovelin-sim" --dir "$VELMORIN_DEVICE_DIR" \
  --token id=hid1,transport=hid,serial=TV00000000000001,label=Demo-HID,user-pin=12345678 \
  --token id=msd1,transport=msd,serial=TV00000000000002,label=Demo-MSD,user-pin=12345678,drive=E,device-number=3 \
  2>&1; }
while read -r line <&"${SIM[0]}"; do case $line in ready*) break ;; esac; done
t11=$bin/tovelin11.so
pkcs11-tool --module "$t11" -L
pkcs11-tool --module "$t11" --slot 0 --login --pin 12345678 -I >/dev/null && echo "login on slot 0: OK"
echo quit >&"${SIM[1]}"
wait "$SIM_PID" 2>/dev/null || true
