#!/usr/bin/env bash
# readme_commands.sh --list README
#   Prints the first line number of each command in the README's code blocks (indented by four spaces
#   or fenced), one a line; a line that ends in "\" goes on in the next.
# readme_commands.sh --show LINE README
#   Prints that command as it will run.
# readme_commands.sh --run LINE README SOURCE BUILD
#   Runs that command as a user would, from the top of the source tree after a build: in a folder of
#   its own that holds the tree's top-level entries, with build/ standing for BUILD. A command that is
#   not run here is in the table below with the reason (exit 77, which ctest shows as skipped); every
#   other command runs, and fails the test when it fails. A README command that is neither run nor
#   listed cannot slip by.
set -euo pipefail

# Commands not run here, by the start of their text: "<pattern>|<why>".
not_run=(
  '^scripts/test\.sh|it runs every test, this one among them; CI runs it'
  '^scripts/demo\.sh|it builds the plain tree in build/ itself and drives a browser; run it by hand (Help.demo.sh checks its usage)'
  '^cmake -S \. -B build|it is the build and the whole suite, this test among them'
  '^build/bin/p11suite --module MODULE|a template: the fixture commands above run the suite on tokens made for it'
  '^pkcs11-tool --module /usr/lib/x86_64-linux-gnu/opensc-pkcs11\.so -L|it needs a smart card in a reader'
)

# "<line>\t<command>" for every command of the README.
commands() {
  awk '
    function flush() { if (cmd != "") print start "\t" cmd; cmd = "" }
    /^```/ { flush(); fenced = !fenced; prevBlank = 0; next }
    {
      code = 0; text = $0
      if (fenced) code = 1
      else if (match($0, /^    /) && (inBlock || prevBlank)) { code = 1; text = substr($0, 5) }
      inBlock = code && !fenced
      if (!code) { flush(); prevBlank = ($0 ~ /^[ \t]*$/); continue_ = 0; next }
      sub(/^[ \t]+/, "", text)
      if (!continue_) { flush(); if (text == "" || text ~ /^#/) next; start = NR; cmd = text }
      else cmd = cmd " " text
      continue_ = (cmd ~ /\\$/)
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
    command_at "$2" "$3"
    ;;
  --run)
    line=$2 readme=$3 source=$(realpath "$4") build=$(realpath "$5")
    cmd=$(command_at "$line" "$readme") || { echo "no command starts on line $line of $readme" >&2; exit 1; }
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
    cd "$work"
    bash -c "$cmd"
    ;;
  *)
    sed -n '2,12s/^# \{0,1\}//p' "$0"
    [ "${1:-}" = --help ] && exit 0
    exit 2
    ;;
esac
