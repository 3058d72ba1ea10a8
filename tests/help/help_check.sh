#!/usr/bin/env bash
# help_check.sh PROGRAM [ARG...]: runs "PROGRAM ARG... --help" as a new user would, in an empty folder with
# every setting pointing into it, and checks that it prints its usage and exits 0 without doing its job:
# no file, folder, socket or shared object is made, renamed or removed anywhere (the system calls that
# would do so are traced), and the folder stays empty.
# help_check.sh --unknown PROGRAM [ARG...]: runs "PROGRAM ARG... --no-such-argument" the same way and
# checks that it prints its usage on standard error, exits 2, and does nothing. (The programs' own tests
# check the line that names the argument.)
set -euo pipefail
unknown=0
if [ "${1:-}" = --unknown ]; then
  unknown=1
  shift
fi
program=$(realpath "$1")
shift
flag=--help
((unknown)) && flag=--no-such-argument
name=$(basename "$program")
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir "$sandbox/cwd" "$sandbox/home" "$sandbox/tmp"

# Leak checking ptraces the process at exit, which a traced process cannot allow.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
set +e
(cd "$sandbox/cwd" &&
  env -i PATH=/usr/bin:/bin HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/home" \
    ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    VELMORIN_IPC_PREFIX="helpcheck$$-" VELMORIN_DEVICE_DIR="$sandbox/home/devices" \
    VELMORIN_REGISTRY_DIR="$sandbox/home/registry" VELMORIN_SYSTEM_DIR="$sandbox/home/system" \
    VELMORIN_PIPE_DIR="$sandbox/home/pipes" VELMORIN_DRIVE_DIR="$sandbox/home/drive_c" \
    VELMORIN_EVENTLOG_FILE="$sandbox/home/events.log" \
    timeout -k 5 30 strace -f -qq -o "$sandbox/trace" \
    -e trace=open,openat,creat,mkdir,mkdirat,mknod,mknodat,symlink,symlinkat,link,linkat,rename,renameat,renameat2,unlink,unlinkat,rmdir,bind \
    "$program" "$@" "$flag" >"$sandbox/out" 2>"$sandbox/err" </dev/null)
status=$?
set -e

fail() {
  echo "$name $flag: $*"
  echo "--- standard output"; head -20 "$sandbox/out"
  echo "--- standard error"; head -20 "$sandbox/err"
  exit 1
}
[ "$status" -ne 124 ] || fail "still running after 30 s: it did its job instead"
if ((unknown)); then
  [ "$status" -eq 2 ] || fail "exit status $status, not 2"
  grep -qi 'usage' "$sandbox/err" || fail "no usage line on standard error"
else
  [ "$status" -eq 0 ] || fail "exit status $status, not 0"
  grep -qi 'usage' "$sandbox/out" || fail "no usage line on standard output"
fi
# Only reading opens and failed calls are allowed; /dev/null and the terminal are not files it makes.
made=$(grep -E 'O_CREAT|O_WRONLY|O_RDWR|^[0-9]+ +(creat|mkdir|mkdirat|mknod|mknodat|symlink|symlinkat|link|linkat|rename|renameat|renameat2|unlink|unlinkat|rmdir|bind)\(' \
  "$sandbox/trace" | grep -v -e '= -1 ' -e '"/dev/null"' -e '"/dev/tty"' || true)
[ -z "$made" ] || fail "it changed the file system:
$made"
left=$(find "$sandbox/cwd" "$sandbox/home" "$sandbox/tmp" -mindepth 1 | head -5)
[ -z "$left" ] || fail "it left files behind:
$left"
if ((unknown)); then
  echo "$name $flag: refused with the usage, nothing made"
else
  echo "$name --help: usage shown, nothing made"
fi
