#!/usr/bin/env bash
# Load test of the embedded server: wrk against the example echo server on 127.0.0.1, over HTTP
# keep-alive and over HTTPS, with 1, 8 and 64 connections. Prints requests per second and latency
# percentiles. Not part of ctest.
#   bench/webserver/run_wrk.sh <path to hs_example> [seconds per run, default 5]
set -euo pipefail

exe=${1:?usage: run_wrk.sh <path to hs_example> [seconds]}
seconds=${2:-5}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
openssl req -new -x509 -key "$work/key.pem" -out "$work/cert.pem" -subj /CN=127.0.0.1 -days 2 2>/dev/null

"$exe" --http 0 --https 0 --cert "$work/cert.pem" --key "$work/key.pem" >"$work/ports" &
server=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$work/ports")" -ge 2 ] && break
  sleep 0.05
done
http_port=$(awk '$1 == "http" {print $2}' "$work/ports")
https_port=$(awk '$1 == "https" {print $2}' "$work/ports")
[ -n "$http_port" ] && [ -n "$https_port" ] || { echo "the example server did not start" >&2; exit 1; }

printf '%-6s %5s %12s %10s %10s %10s %10s %8s\n' proto conns req/s p50 p75 p90 p99 errors
for proto in http https; do
  port=$http_port
  [ "$proto" = https ] && port=$https_port
  for conns in 1 8 64; do
    threads=$(( conns < 4 ? conns : 4 ))
    out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$proto://127.0.0.1:$port/bench?x=1")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    pct() { awk -v p="$1" '$1 == p {print $2}' <<<"$out"; }
    errors=$(awk '/Socket errors:/ {print $0}' <<<"$out" | sed 's/.*Socket errors: //')
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    printf '%-6s %5s %12s %10s %10s %10s %10s %8s\n' "$proto" "$conns" "$rps" "$(pct 50%)" "$(pct 75%)" \
      "$(pct 90%)" "$(pct 99%)" "${non2xx:-0}${errors:+ ($errors)}"
  done
done
