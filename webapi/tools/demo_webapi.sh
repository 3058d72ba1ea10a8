#!/usr/bin/env bash
# The suite's main road: the test page (webapi/tests/www) in headless Chromium lists the tokens and
# signs a text through the web API program, which asks for the PIN in its signature panel (answered by
# a prepared script) and signs on a SoftHSM2 token through the core library; openssl verifies the
# signature against the token's certificate.
# Builds nothing: give it the build folder (the one holding bin/). Cleans up everything it made.
#   webapi/tools/demo_webapi.sh build
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  echo "usage: demo_webapi.sh <build folder>"
  echo "The test page in headless Chromium signs a text through the web API program on a SoftHSM2 token;"
  echo "openssl verifies the signature. It builds nothing and removes everything it made."
  exit 0
fi
if [ $# -ne 1 ] || [ "${1#-}" != "$1" ]; then
  if [ $# -eq 0 ]; then
    echo "demo_webapi.sh: give the build folder" >&2
  else
    bad=$1
    [ "${1#-}" != "$1" ] || bad=$2
    echo "demo_webapi.sh: unknown argument: $bad" >&2
  fi
  echo "usage: demo_webapi.sh <build folder>" >&2
  exit 2
fi
build=$(cd "${1:?usage: demo_webapi.sh <build folder>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
for f in mirabexwebapi_gui kmtvxe.so; do [ -e "$bin/$f" ] || { echo "demo_webapi: $bin/$f is missing" >&2; exit 1; }; done

work=$(mktemp -d -t webapi-demo.XXXXXX)
prefix="webapi-demo-$$-"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  # The user's folder of the prefix stays when its last object goes: it is removed with them.
  rm -rf /dev/shm/velmorin."$prefix"* 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until a program's output (a file) holds a line matching the pattern; prints that line.
await_line() {
  for _ in $(seq 1 600); do
    line=$(grep -m1 -E "$2" "$1" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
    sleep 0.05
  done
  echo "demo_webapi: no line matching '$2' in $1" >&2
  return 1
}

# A SoftHSM2 token with a key and its certificate under one key ID.
pin=12345678
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
module=/usr/lib/softhsm/libsofthsm2.so
softhsm2-util --init-token --free --label "demo token" --so-pin 87654321 --pin "$pin" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -days 30 -subj "/CN=Web Demo Signer/O=Velmorin" \
  -outform DER -out "$work/cert.der" 2>/dev/null
openssl pkey -in "$work/key.pem" -outform DER -out "$work/key.der"
pkcs11-tool --module "$module" --login --pin "$pin" --write-object "$work/key.der" --type privkey --id a1b2c3 \
  --label "Web Demo Signer" >/dev/null 2>&1
pkcs11-tool --module "$module" --login --pin "$pin" --write-object "$work/cert.der" --type cert --id a1b2c3 \
  --label "Web Demo Signer" >/dev/null 2>&1

# The page server first, on a port the system chooses: the program is to accept that origin only.
mkdir "$work/www"
cp "$here/../tests/www/"* "$work/www/"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/www.out" 2>/dev/null &
pids+=($!)
page_port=$(await_line "$work/www.out" 'Serving HTTP on 127.0.0.1 port' | sed 's/.* port \([0-9]*\).*/\1/')

# The program in a folder of its own, bound to nothing but the listed module, holding pages to their
# origin; port 0 lets the system choose, and the program says which port it got.
mkdir "$work/app"
cp "$bin/mirabexwebapi_gui" "$bin/kmtvxe.so" "$work/app/"
cat >"$work/app/mirabexwebapi.cfg" <<CFG
TQ_LOG="true"
TQ_HTTP="true"
TQ_HTTPS="false"
TQ_HTTP_PORT="0"
TQ_ORIGIN="true"
TQ_ORIGIN_ADDR="http://127.0.0.1:$page_port"
TQ_CRYPTOKI_ALLOW="$module"
CFG
printf 'choose 0\npin %s\npress sign\n' "$pin" >"$work/answers"
VELMORIN_IPC_PREFIX=$prefix VELMORIN_DIALOG_SCRIPT=$work/answers VELMORIN_EVENTLOG_FILE=$work/events.log \
  "$work/app/mirabexwebapi_gui" </dev/null >"$work/app.out" 2>"$work/app.err" &
pids+=($!)
await_line "$work/app.out" ': serving with ' >/dev/null || { cat "$work/app.err" >&2; exit 1; }
api_port=$(await_line "$work/app.out" 'listening on http://' | sed 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/')

text="Signed in a web page through the Mirabex web API"
# The test page people open to try the API: it lists the tokens and signs the text it is given.

chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/profile" --virtual-time-budget=30000 \
  --dump-dom "http://127.0.0.1:$page_port/index.html?auto=1&api=http://127.0.0.1:$api_port&module=$module&text=$(
    python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$text")" >"$work/dom.html" 2>/dev/null
signature=$(sed -n 's/.*SIGNATURE \([A-Za-z0-9+\/=]*\).*/\1/p' "$work/dom.html" | head -1)
token=$(sed -n 's/^SIGNER \(.*\)$/\1/p' "$work/dom.html" | head -1)
listing=$(grep -E '^(.*<pre id="out">)?(TOKEN|CERT) ' "$work/dom.html" | sed 's/.*<pre id="out">//' || true)
if [ -z "$signature" ]; then
  echo "demo_webapi: the page got no signature:" >&2
  sed -n '/<pre id="out">/,/<\/pre>/p' "$work/dom.html" >&2
  exit 1
fi
printf '%s' "$signature" | openssl base64 -d -A >"$work/sig.bin"
printf '%s' "$text" >"$work/text.txt"
openssl x509 -inform DER -in "$work/cert.der" -pubkey -noout >"$work/pub.pem"
verdict=$(openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.bin" "$work/text.txt")

printf '%s\n' "$listing" | sed 's/^/page:    /'
echo "web API: page on 127.0.0.1:$page_port signed \"$text\" through 127.0.0.1:$api_port (PIN typed in the signature panel)"
echo "token:   $token, SHA-256 with RSA PKCS#1 v1.5, $(stat -c %s "$work/sig.bin")-byte signature"
echo "openssl: $verdict"
