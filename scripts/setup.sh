#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need (with sudo when not root),
# and only those that are missing: a second run installs nothing.
set -euo pipefail

usage() {
  echo "usage: scripts/setup.sh"
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
}
case "$#:${1:-}" in
  0:) ;;
  1:-h | 1:--help)
    usage
    exit 0
    ;;
  *)
    echo "setup.sh: unknown argument: $1" >&2
    usage >&2
    exit 2
    ;;
esac

packages=(
  build-essential g++ cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev openssl libmbedtls-dev
  libboost-program-options-dev libboost-thread-dev libboost-date-time-dev libboost-system-dev
  liblog4cpp5-dev libinih-dev libp11-kit-dev p11-kit
  libgtest-dev libgmock-dev libbenchmark-dev
  softhsm2 opensc curl wrk procps strace
  nlohmann-json3-dev qt6-base-dev fonts-noto-core chromium chromium-driver python3
  libmicrohttpd-dev libsystemd-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
