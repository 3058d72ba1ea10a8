#!/usr/bin/env bash
# Builds the suite and runs its main job on an embedded default:
#  1. the PKI object library on a fresh certificate and request;
#  2. the core library kmtvxe.so over a SoftHSM2 token holding a key and its certificate: lists it and
#     signs a text on the token; openssl checks the signature against the certificate.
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
