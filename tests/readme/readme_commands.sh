#!/usr/bin/env bash
# readme_commands.sh [--blocks] --list README
#   Prints the first line number of each command in the README's code blocks (indented by four spaces
#   or fenced), one a line; a line that ends in "\" goes on in the next. With --blocks a whole block is
#   one command: its lines run in one shell, one after the other, and the first that fails ends it.
# readme_commands.sh [--blocks] --show LINE README
#   Prints that command as it will run.
# readme_commands.sh [--blocks] --run LINE README SOURCE BUILD
#   Runs that command as a user would, from the top of the source tree after a build: in a folder of
#   its own that holds the tree's top-level entries, with build/ standing for BUILD. A command that is
#   not run here is in the table below with the reason (exit 77, which ctest shows as skipped); every
#   other command runs, and fails the test when it fails. A README command that is neither run nor
#   listed cannot slip by.
set -euo pipefail

# Commands not run here, by the start of their text: "<pattern>|<why>".
not_run=(
  '^scripts/test\.sh|it runs every test, this one among them; CI runs it'
  '^scripts/demo\.sh|it installs packages and configures and builds build/ itself, whichever build this is; run it by hand (Help.demo.sh checks its usage)'
  '^cmake -S \. -B build|it is the build and the whole suite, this test among them'
  '^build/bin/p11suite --module MODULE|a template: the fixture commands above run the suite on tokens made for it'
  '^pkcs11-tool --module /usr/lib/x86_64-linux-gnu/opensc-pkcs11\.so -L|it needs a smart card in a reader'
  '^cmake --install build --prefix /opt/velmorin$|it installs into the system; install.IntoATemporaryPrefix runs it with a prefix of its own'
)

blocks=0
if [ "${1:-}" = --blocks ]; then
  blocks=1
  shift
fi

# "<line>\t<command>" for every command of the README; the lines of a block's command are joined by
# the character 0x1f.
commands() {
  awk -v blocks=$blocks '
    function flush() { if (cmd != "") print start "\t" cmd; cmd = "" }
    function add(text) {
      if (cmd == "") { start = NR; cmd = text }
      else cmd = cmd (continue_ ? " " : "\037") text
    }
    /^```/ { flush(); fenced = !fenced; prevBlank = 0; next }
    {
      code = 0; text = $0
      if (fenced) code = 1
      else if (match($0, /^    /) && (inBlock || prevBlank)) { code = 1; text = substr($0, 5) }
      inBlock = code && !fenced
      if (!code) { flush(); prevBlank = ($0 ~ /^[ \t]*$/); continue_ = 0; next }
      sub(/^[ \t]+/, "", text)
      if (!continue_ && !blocks) flush()
      if (!continue_ && (text == "" || text ~ /^#/)) next
      add(text)
      continue_ = (text ~ /\\$/)
      if (continue_) sub(/[ \t]*\\$/, "", cmd)
    }
    END { flush() }
  ' "$1"
}

command_at() {
  commands "$2" | awk -F '\t' -v line="$1" '$1 == line { sub(/^[^\t]*\t/, ""); print; found = 1 } END { exit !found }'
}

case "${1:-}" in
  --list)
    commands "$2" | cut -f1
    ;;
  --show)
    cmd=$(command_at "$2" "$3")
    echo "${cmd//$'\x1f'/$'\n'}"
    ;;
  --run)
    line=$2 readme=$3 source=$(realpath "$4") build=$(realpath "$5")
    cmd=$(command_at "$line" "$readme") || { echo "no command starts on line $line of $readme" >&2; exit 1; }
    cmd=${cmd//$'\x1f'/$'\n'}
    echo "$(basename "$readme"):$line: $cmd"
    for entry in "${not_run[@]}"; do
      if [[ $cmd =~ ${entry%%|*} ]]; then
        echo "not run here: ${entry#*|}"
        exit 77
      fi
    done
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    for path in "$source"/* "$source"/.[!.]*; do
      name=$(basename "$path")
      [[ -e $path && $name != build* ]] && ln -s "$path" "$work/$name"
    done
    ln -s "$build" "$work/build"
    # What the command makes with mktemp goes with the work folder.
    export TMPDIR=$work/.tmp
    mkdir "$TMPDIR"
    cd "$work"
    bash -e -c "$cmd"
    ;;
  *)
    sed -n '2,14s/^# \{0,1\}//p' "$0"
    [ "${1:-}" = --help ] && exit 0
    exit 2
    ;;
esac
